// The real Quillmere bounding what a request may cost before anyone is
// known: a posted document with a document type or entities is refused at
// once, each page reads no more than it takes (XML-RPC's limit under every
// spelling of its page, small forms, no body without the session's token),
// header names with blanks are refused, every page carries its policy, and
// a stop during large requests ends the process by itself. Each probe prints
// the process's peak resident size before and after it.
#include "testsupport/e2e/EngineHarness.h"

#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "testsupport/LoopbackClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

const char kAdmin[] = "boss@bounds.test";
const char kAdminPassword[] = "Adm1n-pass";

// A bound on a server that never answers, not a wait for a result.
constexpr std::chrono::seconds kReceiveBound(120);

int StatusOf(const std::string& answer) {
    const size_t blank = answer.find(' ');
    return answer.rfind("HTTP/", 0) == 0 && blank != std::string::npos ? std::atoi(answer.c_str() + blank + 1) : 0;
}

std::string HeaderValue(const std::string& answer, const std::string& name) {
    std::smatch m;
    const std::regex field("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
    return std::regex_search(answer, m, field) ? std::string(m[1]) : std::string();
}

int FaultCodeOf(const std::string& body) {
    std::smatch m;
    static const std::regex code("<name>faultCode</name>\\s*<value>\\s*<int>(-?[0-9]+)</int>");
    return std::regex_search(body, m, code) ? std::stoi(m[1]) : -1;
}

// A field of /proc/<pid>/status in KiB ("VmHWM": the peak resident size).
long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The body of the probe: one internal entity of 100 KB referenced `refs`
// times (expanded, about a gigabyte per 10,000).
std::string EntityBody(int refs) {
    std::string body =
        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY e \"" + std::string(100 * 1024, 'x') + "\">]><root><username>";
    for (int i = 0; i < refs; ++i) body += "&e;";
    return body + "</username></root>";
}

std::string Post(const std::string& query, const std::string& type, uint64_t length,
                 const std::vector<std::string>& extra = {}) {
    std::string request = "POST /Quillmere.dll?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    for (const std::string& line : extra) request += line + "\r\n";
    return request + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class RequestBoundsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        H().ListenOnLoopback(qmtest::UnusedLoopbackPort(), 0);
        port_ = qmtest::UnusedLoopbackPort();
        H().ServeWebOnLoopback(port_, 0);
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db));
        DomainRecord domain;
        domain.Name = "bounds.test";
        ASSERT_TRUE(WriteDomain(db, domain, 0));
        UserRecord admin;
        admin.Mailbox = "boss";
        admin.Password = kAdminPassword;
        int64_t adminId = 0;
        ASSERT_TRUE(WriteUser(db, adminId, admin, domain.id));
        WriteUserAdminDomains(db, adminId, {0});
        CloseDatabase(db);
        ASSERT_TRUE(H().Start()) << H().LastError();
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
    }
    EngineHarness& H() { return *harness_; }

    // Sends a whole request and reads the answer.
    std::string Exchange(const std::string& request) {
        return qmtest::ExchangeOverLoopback(port_, request, kReceiveBound);
    }
    // Sends only the header of a request whose body would be `length` bytes:
    // the answer comes without a byte of the body.
    std::string HeaderOnly(const std::string& query, const std::string& type, uint64_t length,
                           const std::vector<std::string>& extra = {}) {
        return Exchange(Post(query, type, length, extra));
    }

    // Logs the global administrator on through the log-on form: the
    // session's cookie and its token.
    void LogOn(std::string& cookie, std::string& token) {
        const std::string page = Exchange("GET /Quillmere.dll?view=login HTTP/1.0\r\n\r\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page, m, std::regex("Set-Cookie: Quillmere=([A-Z]{16})"))) << page;
        const std::string form = std::string("username=") + kAdmin + "&password=" + kAdminPassword;
        const std::string posted = Exchange(Post("view=login", "application/x-www-form-urlencoded", form.size(),
                                                 {"Cookie: Quillmere=" + std::string(m[1])}) +
                                            form);
        ASSERT_EQ(StatusOf(posted), 302) << posted;
        ASSERT_TRUE(std::regex_search(posted, m, std::regex("Set-Cookie: Quillmere=([A-Z]{16})"))) << posted;
        cookie = m[1];
        const std::string main =
            Exchange("GET /Quillmere.dll?view=main HTTP/1.0\r\nCookie: Quillmere=" + cookie + "\r\n\r\n");
        ASSERT_TRUE(std::regex_search(main, m, std::regex("name=\"QMToken\" value=\"([^\"]+)\""))) << main;
        token = m[1];
    }

    // Prints and records the peak resident size around one probe.
    void Report(const std::string& probe, const std::string& answer, long before, long after) {
        std::printf("probe %-44s answer %-28s VmHWM before %ld KiB, after %ld KiB\n", probe.c_str(), answer.c_str(),
                    before, after);
        RecordProperty(probe + " VmHWM KiB", int(after));
    }

    std::unique_ptr<EngineHarness> harness_;
    int port_ = 0;
};

// A posted document that declares entities is refused before any page
// work, with and without a cookie; so are entity references and document
// types on their own. Nothing is expanded: the peak stays where it was.
TEST_F(RequestBoundsE2E, PostedXmlTakesNoDocumentTypeNorEntities) {
    const long before = StatusKiB(H().Pid(), "VmHWM");
    const std::string probe = EntityBody(10000);
    const std::string refused = Exchange(Post("view=login&POSTXML=1", "text/xml", probe.size()) + probe);
    EXPECT_EQ(StatusOf(refused), 400) << refused.substr(0, 300);
    const long after = StatusKiB(H().Pid(), "VmHWM");
    Report("entity body, 10,000 refs, no session", "400", before, after);
    // Far below one expansion of the probe (a gigabyte).
    EXPECT_LT(after - before, 256L * 1024) << "peak grew from " << before << " to " << after << " KiB";

    const std::string cookie = "Cookie: Quillmere=ABCDEFGHABCDEFGH";
    const struct {
        const char* what;
        std::string query;
        std::vector<std::string> extra;
        std::string body;
        int status;
    } cases[] = {
        {"an unknown cookie", "view=login&POSTXML=1", {cookie}, EntityBody(3), 400},
        {"a document type alone",
         "view=login&POSTXML=1",
         {cookie},
         "<!DOCTYPE root SYSTEM \"file:///etc/passwd\"><root><username>x</username></root>",
         400},
        {"an undeclared entity", "view=login&POSTXML=1", {cookie}, "<root><username>&e;</username></root>", 400},
        {"a page without a session", "view=users&POSTXML=1", {cookie}, EntityBody(3), 200},
        {"the five predefined entities",
         "view=login&POSTXML=1",
         {cookie},
         "<root><username>&lt;&gt;&amp;&quot;&apos;&#65;</username></root>",
         200},
    };
    for (const auto& c : cases) {
        const std::string answer = Exchange(Post(c.query, "text/xml", c.body.size(), c.extra) + c.body);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    }
    EXPECT_EQ(H().Stop(), 0);
}

// Bodies over their page's limit are answered from the header alone: a
// client that sent no byte of the body gets the answer.
TEST_F(RequestBoundsE2E, EachPageReadsOnlyWhatItTakes) {
    std::string cookie, token;
    ASSERT_NO_FATAL_FAILURE(LogOn(cookie, token));
    const std::string session = "Cookie: Quillmere=" + cookie;
    const uint64_t mb50 = 50ull << 20, mb500 = 500ull << 20;

    long before = StatusKiB(H().Pid(), "VmHWM");
    std::string answer = HeaderOnly("view=users", "application/x-www-form-urlencoded", mb50, {session});
    EXPECT_EQ(StatusOf(answer), 413) << answer;
    Report("50 MB form, logged on", "413", before, StatusKiB(H().Pid(), "VmHWM"));
    EXPECT_EQ(StatusOf(HeaderOnly("view=users", "application/x-www-form-urlencoded", mb50)), 413);

    // XML-RPC's limit under every spelling that reaches its page; the
    // caller, who has the right, gets the fault he always got.
    for (const std::string view : {"xmlrpc", "XMLRPC", "XmlRpc", "xmlrpc.x"}) {
        before = StatusKiB(H().Pid(), "VmHWM");
        answer = HeaderOnly("view=" + view, "text/xml", mb50, {session});
        EXPECT_EQ(StatusOf(answer), 200) << view << "\n" << answer;
        EXPECT_EQ(FaultCodeOf(answer), 10) << view << "\n" << answer;
        EXPECT_NE(answer.find("Request of 52428800 bytes is too large"), std::string::npos) << view << "\n" << answer;
        if (view == "XMLRPC")
            Report("50 MB XML-RPC via view=XMLRPC", "200, fault 10", before, StatusKiB(H().Pid(), "VmHWM"));
    }

    // A page's posted document: over its limit with the token, refused
    // without it, before a byte of it is read either way.
    before = StatusKiB(H().Pid(), "VmHWM");
    answer = HeaderOnly("view=users&POSTXML=1", "text/xml", mb500, {session, "X-QM-Token: " + token});
    EXPECT_EQ(StatusOf(answer), 413) << answer;
    Report("500 MB posted XML to a page, logged on", "413", before, StatusKiB(H().Pid(), "VmHWM"));
    EXPECT_EQ(StatusOf(HeaderOnly("view=users&POSTXML=1", "text/xml", 1000, {session})), 403);
    EXPECT_EQ(StatusOf(HeaderOnly("view=users&POSTXML=1", "text/xml", mb500)), 413);

    // Within its limit a page's request is served as before.
    const std::string xml = "<root/>";
    answer =
        Exchange(Post("view=dashboard&POSTXML=1", "text/xml", xml.size(), {session, "X-QM-Token: " + token}) + xml);
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_NE(answer.find("<Access>"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(H().Stop(), 0);
}

// "Transfer-Encoding : chunked" is no field of ours and no length framing
// either: refused. Every page answer carries its policy.
TEST_F(RequestBoundsE2E, HeaderNamesAndPagePolicy) {
    const std::string chunked =
        "POST /Quillmere.dll?view=login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding : chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(StatusOf(Exchange(chunked)), 400);
    const std::string page = Exchange("GET /Quillmere.dll?view=login HTTP/1.0\r\n\r\n");
    ASSERT_EQ(StatusOf(page), 200) << page.substr(0, 300);
    const std::string policy = HeaderValue(page, "Content-Security-Policy");
    EXPECT_NE(policy.find("frame-ancestors 'self'"), std::string::npos) << page.substr(0, 600);
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(H().Stop(), 0);
}

// A stop while clients are in the middle of large requests (an XML-RPC call
// and an upload still arriving) ends the process by itself, well within the
// service's stop time.
TEST_F(RequestBoundsE2E, AStopDuringLargeRequestsEndsInTime) {
    std::string cookie, token;
    ASSERT_NO_FATAL_FAILURE(LogOn(cookie, token));
    const std::string session = "Cookie: Quillmere=" + cookie;
    qmtest::LoopbackClient rpc(port_, kReceiveBound), upload(port_, kReceiveBound);
    ASSERT_TRUE(rpc.Send(Post("view=xmlrpc", "text/xml", 15u << 20, {session}) + "<methodCall><!--" +
                         std::string(8u << 20, 'c')));
    ASSERT_TRUE(
        upload.Send(Post("view=restore&QMToken=" + token, "multipart/form-data; boundary=b", 400u << 20, {session}) +
                    "--b\r\nContent-Disposition: form-data; name=\"Restorefile\"; filename=\"x.fbk\"\r\n\r\n" +
                    std::string(8u << 20, 'd')));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(H().Stop(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("stop during two large requests took %.1f s\n", seconds);
    RecordProperty("StopSeconds", std::to_string(seconds));
    // The service manager's stop time (TimeoutStopSec) is 90 s.
    EXPECT_LT(seconds, 90.0);
}

} // namespace
} // namespace e2e
