// The real Quillmere answering XML-RPC on loopback, over HTTP and over HTTPS
// with a test certificate: Python's xmlrpc.client and PHP's xmlrpc extension
// as clients, a table of raw requests with curl, and every answer checked
// with xmllint against a RELAX NG schema of methodResponse.
#include "testsupport/e2e/EngineHarness.h"

#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/tls/Certificate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The part before the @ and the domain must match the mailboxes and the domain that MakeAccounts
// writes.
const char kAdmin[] = "boss@rpc.test";
const char kAdminPassword[] = "Adm1n-pass";
const char kUser[] = "ann@rpc.test";
const char kUserPassword[] = "Us3r-pass";

// Reads in binary so that checks see the exact bytes. A file that cannot be opened gives an empty
// string, which then fails the caller's comparison.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers -1 when the body holds no faultCode, which the tests read as a call that was answered
// normally.
int FaultCodeOf(const std::string& body) {
    std::smatch m;
    static const std::regex code("<name>faultCode</name>\\s*<value>\\s*<int>(-?[0-9]+)</int>");
    return std::regex_search(body, m, code) ? std::stoi(m[1]) : -1;
}

// Gives each test its own engine, accounts and answer folder. SetUp prepares all of it but leaves
// the engine stopped, so a test can still change the configuration before it calls Start. Answers
// are collected as .xml files in answers_, and CheckSavedAnswers validates them together at the
// end.
class XmlRpcE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before harness_ is created, so TearDown has to cope with a null
        // pointer.
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        H().ListenOnLoopback(qmtest::UnusedLoopbackPort(), 0);
        httpPort_ = qmtest::UnusedLoopbackPort();
        // The 0 stands in the place of the HTTPS port; ServeHttps calls this again with a real
        // one.
        H().ServeWebOnLoopback(httpPort_, 0);
        answers_ = H().Root() + "answers";
        fs::create_directories(answers_);
        MakeAccounts();
    }
    void TearDown() override {
        // Stops an engine that a failed assertion left running; a test that got to its end has
        // already stopped it.
        if (harness_ && H().Running()) H().Stop();
        // Undoes the folder that ServeHttps set, so it does not carry over to the next test in
        // this process.
        SetCertificateFolder("");
    }
    EngineHarness& H() { return *harness_; }

    // HTTPS as well, with a self-signed server certificate in the engine's
    // certificate folder (its key takes a while: only the HTTPS test makes it).
    void ServeHttps() {
        // Has to run before the engine starts. The HTTP port stays the same, so Url(false) remains
        // valid.
        httpsPort_ = qmtest::UnusedLoopbackPort();
        H().ServeWebOnLoopback(httpPort_, httpsPort_);
        SetCertificateFolder(H().Root() + "Certificates/");
        const std::string subject = "C=US, O=Quillmere Test, CN=localhost";
        ASSERT_EQ(CreateCertificate("", "", subject, "Root", false, false, true, "localhost", 2048, 2), 0);
        // The certificate just made is looked up by its subject to learn its thumbprint, by which
        // the engine's CertificateID setting names it after the location and the store.
        StoredCertificatePtr found = FindCertificateBySubject(nullptr, subject, "Root", kCertLocalMachine);
        ASSERT_TRUE(found);
        std::string thumbprint;
        ASSERT_TRUE(GetCertificateThumbprint(found->certificate.get(), thumbprint));
        H().SetGlobal("SSLTLS", "CertificateID", "LocalMachine|Root|" + thumbprint);
        // The thumbprint may be written with blanks, but the file name has none: "AB CD" becomes
        // "ABCD".
        std::string hex;
        for (char c : thumbprint)
            if (c != ' ') hex += c;
        certificatePem_ = H().Root() + "Certificates/LocalMachine/Root/" + hex + ".pem";
        ASSERT_TRUE(fs::exists(certificatePem_)) << certificatePem_;
    }

    // A global administrator and a plain user of one domain.
    void MakeAccounts() {
        // Writes the rows straight to the database before the engine runs. The domain goes first
        // because both users are stored under its id.
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db));
        DomainRecord domain;
        domain.Name = "rpc.test";
        ASSERT_TRUE(WriteDomain(db, domain, 0));
        UserRecord admin;
        admin.Mailbox = "boss";
        admin.Password = kAdminPassword;
        int64_t adminId = 0;
        ASSERT_TRUE(WriteUser(db, adminId, admin, domain.id));
        // The domain id 0 belongs to no single domain; it makes this user a global administrator.
        WriteUserAdminDomains(db, adminId, {0});
        UserRecord user;
        user.Mailbox = "ann";
        user.Password = kUserPassword;
        int64_t userId = 0;
        ASSERT_TRUE(WriteUser(db, userId, user, domain.id));
        CloseDatabase(db);
    }

    // The port follows the scheme, so the HTTPS address is usable only after ServeHttps has set
    // httpsPort_.
    std::string Url(bool tls) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? httpsPort_ : httpPort_) +
               "/Quillmere.dll?view=xmlrpc";
    }

    // One raw request: its headers and body.
    struct Raw {
        std::string headers;
        std::string body;
    };
    // Sends one request with the curl command and returns what came back. Request, headers and
    // answer stay on disk under a numbered stem, so that a failed test can be looked into and
    // CheckSavedAnswers finds the answers.
    Raw Curl(const std::string& options, const std::string& body, const std::string& cookie = "") {
        // Static, so the number goes on rising across calls and no request overwrites the files of
        // an earlier one.
        static int n = 0;
        const std::string stem = answers_ + "/curl-" + std::to_string(++n);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before curl reads it. Passing the body as a file also keeps its quotes and odd bytes
        // away from the shell.
        std::ofstream(stem + ".request", std::ios::binary) << body;
        std::string command = "curl -s -o " + stem + ".xml -D " + stem + ".headers " + options;
        // Data makes curl send a POST. It is left out only for a GET without a body, so an empty
        // body without GET still goes out as a POST.
        if (!body.empty() || options.find("GET") == std::string::npos)
            command += " --data-binary @" + stem + ".request";
        if (!cookie.empty()) command += " -b Quillmere=" + cookie;
        command += " '" + Url(false) + "'";
        std::string out;
        EXPECT_EQ(RunCommand(command, &out), 0) << command << "\n" << out;
        // Read before the rename below, which moves a non-200 answer out of the .xml files that
        // CheckSavedAnswers picks up.
        Raw raw{ReadWhole(stem + ".headers"), ReadWhole(stem + ".xml")};
        // Status answers of the HTTP layer are no XML-RPC answers.
        if (raw.headers.rfind("HTTP/1.0 200 ", 0) != 0) fs::rename(stem + ".xml", stem + ".status");
        return raw;
    }

    // The session cookie is sixteen capital letters; an answer that sets none gives an empty
    // string.
    static std::string CookieOf(const Raw& raw) {
        std::smatch m;
        static const std::regex cookie("Set-Cookie: Quillmere=([A-Z]{16})");
        return std::regex_search(raw.headers, m, cookie) ? std::string(m[1]) : std::string();
    }

    // Python's client and its checks; no password reaches the HTTP log.
    void RunPython(bool tls) {
        // The client gets both accounts and the folder for its answers. The certificate file is
        // added for HTTPS only, since the server's certificate is self-signed.
        std::string command = "/usr/bin/python3 -B " + std::string(QM_SOURCE_DIR) + "/xmlrpc/e2e/rpc_client.py '" +
                              Url(tls) + "' " + kAdmin + " " + kAdminPassword + " " + kUser + " " + kUserPassword +
                              " " + answers_;
        if (tls) command += " " + certificatePem_;
        std::string out;
        EXPECT_EQ(RunCommand(command, &out), 0) << (tls ? "HTTPS" : "HTTP") << "\n" << out;
        const std::string log = H().Log("HTTP");
        // This entry proves that the log covers the logon; without it, the two searches for a
        // password would also pass on an empty log.
        EXPECT_NE(log.find("Logon success"), std::string::npos);
        EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
        EXPECT_EQ(log.find(kUserPassword), std::string::npos);
    }

    // Every saved answer: no byte-order mark, one declaration, well formed
    // and valid against the schema (one xmllint run for all: it names each
    // file that fails).
    void CheckSavedAnswers(size_t atLeast) {
        // Looks only at files ending in .xml, so the saved requests, headers and .status files in
        // the same folder are left out.
        const std::string schema = std::string(QM_SOURCE_DIR) + "/xmlrpc/e2e/methodResponse.rng";
        std::string files;
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(answers_)) {
            if (entry.path().extension() != ".xml") continue;
            ++count;
            const std::string text = ReadWhole(entry.path());
            // A match at position 0 also rules out a byte-order mark, which would push the
            // declaration back. The search from position 1 then finds a second declaration.
            EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << entry.path();
            EXPECT_EQ(text.find("<?xml", 1), std::string::npos) << entry.path();
            files += " " + entry.path().string();
        }
        // The lower bound catches a client that saved fewer answers than expected, which would
        // otherwise pass with little checked.
        EXPECT_GE(count, atLeast);
        // With no files there is nothing to hand to xmllint, and the count has already been judged
        // above.
        if (count == 0) return;
        std::string out;
        if (RunCommand("xmllint --noout --relaxng " + schema + files, &out) == 0) return;
        ADD_FAILURE() << out;
        std::smatch m;
        static const std::regex failed("(\\S+) fails to validate");
        // Goes through xmllint's output from one failure to the next, each time starting behind
        // the last match, and prints the content of the file it names.
        for (auto at = out.cbegin(); std::regex_search(at, out.cend(), m, failed); at = m[0].second)
            ADD_FAILURE() << m[1] << ":\n" << ReadWhole(m[1]);
    }

    // Null if SetUp skipped the test.
    std::unique_ptr<EngineHarness> harness_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
    std::string answers_;
    // Path of the server certificate, set by ServeHttps and empty in the HTTP tests.
    std::string certificatePem_;
};

TEST_F(XmlRpcE2E, PythonClientOverHttp) {
    ASSERT_TRUE(H().Start()) << H().LastError();
    RunPython(false);
    // A clean exit of the engine is part of the test. The answers are checked after that, when no
    // more can arrive.
    EXPECT_EQ(H().Stop(), 0);
    CheckSavedAnswers(23);
}

TEST_F(XmlRpcE2E, PythonClientOverHttps) {
    // An ASSERT inside a helper leaves only the helper, so this wrapper is needed to end the test
    // when the certificate could not be set up.
    ASSERT_NO_FATAL_FAILURE(ServeHttps());
    ASSERT_TRUE(H().Start()) << H().LastError();
    RunPython(true);
    EXPECT_EQ(H().Stop(), 0);
    CheckSavedAnswers(23);
}

TEST_F(XmlRpcE2E, PhpClient) {
    ASSERT_TRUE(H().Start()) << H().LastError();
    std::string out;
    // The System log is added to the failure message because the client's output shows only its
    // own side.
    EXPECT_EQ(RunCommand("php " + std::string(QM_SOURCE_DIR) + "/xmlrpc/e2e/rpc_client.php '" + Url(false) + "' " +
                             kAdmin + " " + kAdminPassword + " " + answers_,
                         &out),
              0)
        << out << "\nthe engine's System log:\n"
        << H().SystemLog();
    EXPECT_EQ(H().Stop(), 0);
    CheckSavedAnswers(6);
}

TEST_F(XmlRpcE2E, RawRequests) {
    ASSERT_TRUE(H().Start()) << H().LastError();
    const std::string xml = "-H 'Content-Type: text/xml'";
    const std::string sig = "<methodName>MethodSignature</methodName>";
    // One raw request with the outcome it must have; `contains` is a text to be found in the
    // answer.
    struct Case {
        const char* what;
        std::string options;
        std::string body;
        int fault; // -1: answered
        std::string contains;
    };
    for (const Case& c : std::vector<Case>{
             // The HTTP layer wants a length: an empty POST never reaches the page.
             {"empty body", xml, "", 411, "Length Required"},
             {"not XML", xml, "hello, server", 6, "Request= hello, server"},
             {"methodName without methodCall", xml, "<methodName>ListMethods</methodName>", -1,
              "quillmere.DeleteFromBlacklist"},
             {"params before methodName", xml,
              "<methodCall><params><param><value>EditDMS</value></param></params>" + sig + "</methodCall>", 1,
              "MethodSignature failed: MethodSignature - expects method"},
             {"an int parameter", xml,
              "<methodCall>" + sig + "<params><param><value><int>7</int></value></param></params></methodCall>", 3,
              "Invalid Method Name ()"},
             {"a param without value", xml, "<methodCall>" + sig + "<params><param></param></params></methodCall>", 3,
              "Invalid Method Name ()"},
             {"a plain value", xml,
              "<methodCall>" + sig + "<params><param><value>Logout</value></param></params></methodCall>", -1,
              "<string>none</string>"},
         }) {
        const Raw raw = Curl(c.options, c.body);
        // This request is refused by the HTTP layer, so there is no XML-RPC body to examine; the
        // status line is all that counts.
        if (c.fault == 411) {
            EXPECT_EQ(raw.headers.rfind("HTTP/1.0 411 ", 0), 0u) << raw.headers;
            continue;
        }
        EXPECT_NE(raw.headers.find("Content-Type: text/xml"), std::string::npos) << c.what << "\n" << raw.headers;
        EXPECT_EQ(FaultCodeOf(raw.body), c.fault) << c.what << "\n" << raw.body;
        EXPECT_NE(raw.body.find(c.contains), std::string::npos) << c.what << "\n" << raw.body;
    }

    // A session to show that a request of the wrong form runs nothing.
    const Raw logon =
        Curl(xml, "<methodCall><methodName>Logon</methodName><params><param><value>" + std::string(kAdmin) +
                      "</value></param><param><value>" + kAdminPassword + "</value></param></params></methodCall>");
    // The session is needed for what follows, so a fault here ends the test at once.
    ASSERT_EQ(FaultCodeOf(logon.body), -1) << logon.body;
    const std::string cookie = CookieOf(logon);
    ASSERT_FALSE(cookie.empty()) << logon.headers;
    // Logout shows whether a refused request ran after all: if it did, the session would be gone.
    const std::string logout = "<methodCall><methodName>Logout</methodName></methodCall>";
    for (const auto& [what, options] : std::vector<std::pair<std::string, std::string>>{
             {"text/plain", "-H 'Content-Type: text/plain'"},
             {"a form", "-H 'Content-Type: application/x-www-form-urlencoded'"},
             {"GET", "-G -X GET"}}) {
        // Nothing runs: the session stays, and the body is not XML-RPC.
        const Raw refused = Curl(options, what == "GET" ? "" : logout, cookie);
        EXPECT_EQ(FaultCodeOf(refused.body), 6) << what << "\n" << refused.body;
        // The same cookie must still be accepted. An answer without a fault proves that the Logout
        // sent before it was not carried out.
        const Raw still = Curl(xml, "<methodCall><methodName>ListFilterExt</methodName></methodCall>", cookie);
        EXPECT_EQ(FaultCodeOf(still.body), -1) << what << ": the session must still be there\n" << still.body;
    }
    const Raw out = Curl(xml, logout, cookie);
    EXPECT_EQ(FaultCodeOf(out.body), -1);
    // After the real Logout the same call gives fault 2. This shows that the call depends on the
    // session, so its success in the loop above means something.
    const Raw gone = Curl(xml, "<methodCall><methodName>ListFilterExt</methodName></methodCall>", cookie);
    EXPECT_EQ(FaultCodeOf(gone.body), 2);
    EXPECT_EQ(H().Stop(), 0);
    // Six answers from the table, since the 411 is set aside, one logon, two for each of the three
    // refused forms, and the last two calls: 6 + 1 + 6 + 2 = 15.
    CheckSavedAnswers(15);
}

// The resident size of a process in KiB.
long ResidentKiB(pid_t pid) {
    // Reads the VmRSS line of the process's status file in Linux's /proc. The number starts after
    // the six characters of "VmRSS:"; atol skips the blanks and stops at the unit. Without such a
    // line, as when the process is gone, the answer is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Calls over the XML-RPC limit are answered before their body is read,
// whatever length they announce; a large legitimate call still works, and a
// call whose text is not sound stores nothing.
TEST_F(XmlRpcE2E, LargeAndMalformedCalls) {
    ASSERT_TRUE(H().Start()) << H().LastError();
    const std::string xml = "-H 'Content-Type: text/xml'";
    const Raw logon =
        Curl(xml, "<methodCall><methodName>Logon</methodName><params><param><value>" + std::string(kUser) +
                      "</value></param><param><value>" + kUserPassword + "</value></param></params></methodCall>");
    const std::string cookie = CookieOf(logon);
    ASSERT_FALSE(cookie.empty()) << logon.headers << logon.body;

    // Taken after the logon, so the first request's own cost is not counted.
    const long before = ResidentKiB(H().Pid());
    // Announced lengths of 50 MiB and 500 MiB.
    for (const char* length : {"52428800", "524288000"}) {
        // The header alone: the answer must not wait for the body.
        const std::string request = std::string("POST /Quillmere.dll?view=xmlrpc HTTP/1.0\r\nContent-Type: text/xml\r\n") +
                                    "Cookie: Quillmere=" + cookie + "\r\nContent-Length: " + length + "\r\n\r\n";
        // Sent by a raw script because the header announces a body that never follows.
        const std::string path = answers_ + "/large-" + length + ".request";
        std::ofstream(path, std::ios::binary) << request;
        std::string answer;
        EXPECT_EQ(RunCommand("/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/web/tests/rawhttp.py " +
                                 std::to_string(httpPort_) + " < " + path,
                             &answer),
                  0);
        // The refusal is an ordinary HTTP 200 whose body carries fault 10, so it has to be told
        // from a success by the fault code.
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer;
        EXPECT_EQ(FaultCodeOf(answer), 10) << answer;
        EXPECT_NE(answer.find(std::string("Request of ") + length + " bytes is too large"),
                  std::string::npos)
            << answer;
    }
    // A 2 MB call (a long comment) from the same session.
    const Raw large = Curl(xml,
                           "<methodCall><!--" + std::string(2 << 20, 'c') +
                               "--><methodName>ListDomains</methodName></methodCall>",
                           cookie);
    // The comment alone has 2 << 20, or 2097152, characters, and the call must still be answered.
    // Only the start of the body goes into a failure message.
    EXPECT_EQ(FaultCodeOf(large.body), -1) << large.headers << large.body.substr(0, 300);
    const long after = ResidentKiB(H().Pid());
    // The sizes are recorded and printed for a reader; no limit is asserted on them.
    RecordProperty("ResidentKiBBefore", int(before));
    RecordProperty("ResidentKiBAfter", int(after));
    std::printf("resident size before %ld KiB, after %ld KiB\n", before, after);

    // Text that is no UTF-8 or names an undefined entity: fault 6, no user.
    const Raw admin =
        Curl(xml, "<methodCall><methodName>Logon</methodName><params><param><value>" + std::string(kAdmin) +
                      "</value></param><param><value>" + kAdminPassword + "</value></param></params></methodCall>");
    const std::string adminCookie = CookieOf(admin);
    ASSERT_FALSE(adminCookie.empty()) << admin.headers;
    // The first mailbox has bytes that cannot occur in UTF-8, the second refers to an entity
    // nobody defined. The first literal is split because b, a and d are hex digits and would
    // otherwise be read as part of the \xAF escape.
    for (const std::string& mailbox : {std::string("\xFF\xFE\xC0\xAF") + "bad", std::string("a&x;")}) {
        const Raw refused = Curl(xml,
                                 "<methodCall><methodName>CreateUser</methodName><params><param><value><string>" +
                                     mailbox + "@rpc.test</string></value></param></params></methodCall>",
                                 adminCookie);
        EXPECT_EQ(FaultCodeOf(refused.body), 6) << refused.body;
    }
    // Reads the table directly, so the result does not depend on what the engine reports.
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db));
    DomainRecord domain;
    domain.Name = "rpc.test";
    ASSERT_TRUE(FindDomain(db, domain, "rpc.test"));
    std::vector<UserRecord> users;
    ASSERT_TRUE(GetUserList(db, domain.id, users));
    CloseDatabase(db);
    // The two users are those MakeAccounts wrote; a third would mean that a refused CreateUser was
    // stored.
    EXPECT_EQ(users.size(), 2u);
    EXPECT_EQ(H().Stop(), 0);
    // The raw header-only requests leave no .xml file, so only answers fetched through Curl count
    // here.
    CheckSavedAnswers(3);
}

} // namespace
} // namespace e2e
