/*
 * Drives the page controller through a real web server on the loopback address, with curl as the
 * browser, and checks the status, headers and body that come back. The fixture writes small
 * templates, fills a page table and starts the host; Call then sends one request and returns its
 * answer, and LogOn chains two calls to get a session id. The tests and the server share one page
 * table and one session map, so a test can add a page while the host runs and read a session's
 * token directly. Pages must be registered before they are requested, and a token exists only once
 * its session does.
 */
#include <gtest/gtest.h>

#include "foundation/config/LanguageStrings.h"
#include "services/Authenticate.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"
#include "web/GUIRequest.h"
#include "web/HTTPSocket.h"
#include "web/tests/WebTestHost.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qmtest::CommandResult;
using qmtest::RunCommand;
using webtest::WebTestHost;

// One answer as curl received it. The code is the status as text, and the headers start with an
// added newline that Header depends on.
struct Answer {
    std::string code;
    std::string headers;
    std::string body;

    // The value of the first header of that name (case as sent).
    std::string Header(const std::string& name) const {
        // The newline before the name ties the match to the start of a line, so a name inside
        // another header's value does not count. The name goes into the pattern unescaped and
        // matches in either case; a missing header gives an empty string.
        std::smatch m;
        if (std::regex_search(headers, m, std::regex("\n" + name + ": ([^\r\n]*)", std::regex::icase))) return m[1];
        return {};
    }
    std::string CookieId() const {
        std::smatch m;
        // The header is kept in a named string because the match holds iterators into it, which
        // would dangle with a temporary. The result is empty when no cookie with a 16-letter id
        // was set.
        const std::string cookie = Header("Set-Cookie");
        if (std::regex_search(cookie, m, std::regex("Quillmere=([A-Z]{16})"))) return m[1];
        return {};
    }
};

// The character after the name keeps longer names out: "Domain" matches <Domain> and <Domain
// ID="7">, but not <DomainID>.
bool HasElement(const std::string& xml, const std::string& name) {
    return std::regex_search(xml, std::regex("<" + name + "[ />]"));
}

// An attachment named by the request itself, so a test can send awkward characters into the
// Content-Disposition header.
class DownloadPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new DownloadPage(request); }
    int HandleRequest(PageDescriptor& page) override {
        std::string name;
        m_request.GetString("name", name, true);
        page.downloadName = name;
        // For this attachment the template name is not a file: its text is the body that the
        // browser receives.
        page.templateName = "file body";
        return 0;
    }
};

// A page that changes the server only with the session's token (a GET link
// carries it as QMToken).
class TokenGuardedPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new TokenGuardedPage(request); }
    int HandleRequest(PageDescriptor&) override {
        // Without the right token this call does not return; the request ends with 403 and the
        // page is not rendered.
        RequireToken();
        return 0;
    }
};

// A page that needs the query parameter "item".
class ItemPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new ItemPage(request); }
    int HandleRequest(PageDescriptor&) override {
        std::string item;
        // The value is not used. What counts is that a missing "item" ends the request here with
        // an error naming the parameter.
        m_request.GetString("item", item);
        return 0;
    }
};

// A factory that has nothing to serve for the request.
CXMLDataClass* MissingPage(CISAPIData&) { throw HttpStatus(404); }

// A page that fails with a text holding what HTML and scripts treat apart.
const char kAwkwardError[] = "Refused (twice): 'a' \"b\" <c> & d;+";
class FailingPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new FailingPage(request); }
    int HandleRequest(PageDescriptor&) override { throw CExceptObj(CStr(kAwkwardError), __FILE__, __LINE__); }
};

// The log-on double: "admin"/"pw" is a domain administrator, "global"/"pw"
// a global one.
int TestLogon(CISAPIData& request) {
    std::string user, password;
    // Only a POST can log on; any other request gives -1, the same result as wrong credentials.
    if (!request.IsPost()) return -1;
    request.GetFormString("username", user, true);
    request.GetFormString("password", password, true);
    if (password != "pw" || (user != "admin" && user != "global")) return -1;
    request.User().userId = user == "admin" ? 2 : 1;
    request.User().email = user + "@x.test";
    request.User().isAdmin = true;
    request.User().isGlobalAdmin = user == "global";
    return 0;
}

// Stands in for exception.xsl. Its leading "ERROR " lets a test see that a text came through the
// error page and not from the server's short status answer.
const std::string kErrorPage = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html"/>
<xsl:template match="/root"><p>ERROR <xsl:value-of select="Error"/></p></xsl:template></xsl:stylesheet>)";

// The controller over a page table and the sessions, as the program serves.
struct ControllerServices {
    // The services point at this object's own members, so it must stay alive and in place for as
    // long as a host uses it. A copy would still point into the original.
    ControllerServices() {
        services.pages = &pages;
        services.sessions = &sessions;
    }
    // Sets only the controller's parts and keeps the rest as passed in, so that a test can choose
    // its own ports.
    webtest::HostSettings Settings(webtest::HostSettings settings = {}) {
        settings.services = &services;
        settings.dynamic = CGUIRequest::Handler(services, &TestLogon);
        settings.bodyCap = CGUIRequest::BodyCap(services);
        return settings;
    }
    PageRegistry pages;
    CSessionMap sessions;
    Services services;
};

class GUIRequestTest : public ::testing::Test {
protected:
    // Templates and pages are put in place before the host starts, so the first request already
    // finds them.
    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        const char* frame = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html"/>
<xsl:template match="/root">)";
        const char* end = "</xsl:template></xsl:stylesheet>";
        // InvalidLogin is printed right after LOGIN, so the page shown after a failed log-on reads
        // "LOGIN 1".
        host_.Write("login.xsl",
                    std::string(frame) + "<p>LOGIN <xsl:value-of select=\"InvalidLogin\"/> [$Save$]</p>" + end);
        // Prints the address of the session's user, which ties each rendered page to the log-on
        // behind it.
        host_.Write("page.xsl", std::string(frame) + "<p>PAGE <xsl:value-of select=\"Access/Email\"/></p>" + end);
        host_.Write("exception.xsl", kErrorPage);
        PageRegistry& pages = controller_.pages;
        pages.clear();
        // One descriptor is reused for several registrations, so a field that was set stays set
        // until it is changed again.
        PageDescriptor page;
        page.kind = kPageXslt;
        page.templateName = "login.xsl";
        RegisterPage(pages, "login", page);
        page.templateName = "page.xsl";
        for (const char* name : {"main", "dashboard", "logout", "save", "custom_file"}) RegisterPage(pages, name, page);
        page.rememberPage = true;
        RegisterPage(pages, "users", page);
        PageDescriptor download;
        download.kind = kPageAttachment;
        download.contentType = "text/plain";
        download.factory = &DownloadPage::CreateInstance;
        RegisterPage(pages, "download", download);
        // Put back to false because "users" had switched it on and the failing page is built from
        // the same descriptor.
        page.rememberPage = false;
        page.factory = &FailingPage::CreateInstance;
        RegisterPage(pages, "failing", page);
        controller_.sessions.ClearForTest();
        host_.Start();
    }
    void TearDown() override {
        // The host is stopped first, as its threads may still use the sessions that are cleared
        // next.
        host_.Stop();
        controller_.sessions.ClearForTest();
    }

    // Sends one request and waits for curl to end. Redirects are not followed, so a test sees the
    // 302 itself. The extra arguments go before the URL and can add headers or turn the GET into a
    // POST with --data.
    Answer Call(const std::string& query, std::vector<std::string> extra = {}) {
        qmtest::TempDir dir("qmcurl");
        const std::string headers = dir.Str() + "/h", body = dir.Str() + "/b";
        // Headers and body go to separate files, which leaves only the status code from -w on the
        // standard output. If no answer arrives within 30 seconds, the code is "000".
        std::vector<std::string> args = {"curl", "-s", "-D",           headers,      "-o",
                                         body,   "-w", "%{http_code}", "--max-time", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(host_.Url("/Quillmere.dll" + query));
        CommandResult r = RunCommand(args);
        Answer a;
        a.code = r.output;
        std::stringstream h, b;
        h << std::ifstream(headers, std::ios::binary).rdbuf();
        b << std::ifstream(body, std::ios::binary).rdbuf();
        // The newline in front lets Header find the first line in the same way as the later ones.
        a.headers = "\n" + h.str();
        a.body = b.str();
        return a;
    }
    std::vector<std::string> Cookie(const std::string& id) { return {"-H", "Cookie: Quillmere=" + id}; }
    // A posted XML document of that session, with its token.
    std::vector<std::string> PostXml(const std::string& id) {
        // The explicit content type replaces the form type that curl would send with --data. An
        // empty id leaves out both cookie and token, which makes the request anonymous.
        std::vector<std::string> args = {"-H", "Content-Type: text/xml", "--data", "<root/>"};
        if (!id.empty()) {
            args.insert(args.end(), {"-H", "Cookie: Quillmere=" + id, "-H", "X-QM-Token: " + TokenOf(id)});
        }
        return args;
    }
    // Logs on and answers the new session id.
    // A page of page.xsl made by `factory`, under `name`.
    void RegisterXsltPage(const std::string& name, PageFactory factory) {
        // The host is already running when this is called, so a test registers its page before
        // sending the first request for it.
        PageDescriptor page;
        page.kind = kPageXslt;
        page.templateName = "page.xsl";
        page.factory = factory;
        RegisterPage(controller_.pages, name, page);
    }
    // The log-on page is fetched first because a log-on POST without a cookie is refused. The id
    // returned comes from the 302 answer and differs from the one posted with. extraForm is
    // appended as it stands, so it has to begin with "&".
    std::string LogOn(const std::string& user, const std::string& extraForm = "") {
        const Answer login = Call("?view=login");
        const Answer posted = Call("?view=login", {"-H", "Cookie: Quillmere=" + login.CookieId(), "--data",
                                                   "username=" + user + "&password=pw" + extraForm});
        EXPECT_EQ(posted.code, "302");
        return posted.CookieId();
    }
    // Takes the token from the session map that the server uses, not from a page, so the id must
    // belong to a live session.
    std::string TokenOf(const std::string& id) {
        UserSession user;
        BrowserSession browser;
        controller_.sessions.Lookup(id, user, browser);
        return browser.token;
    }

    // Declared before host_ because the host's settings are made from it and point into it.
    // Members are destroyed in reverse order, so the host goes first.
    ControllerServices controller_;
    WebTestHost host_{controller_.Settings()};
};

TEST_F(GUIRequestTest, LogOnPageAndLogOn) {
    const Answer first = Call("?view=login");
    // This request brings the cookie of the first one and still has to get a new id.
    const Answer second = Call("?view=login", Cookie(first.CookieId()));
    EXPECT_EQ(first.code, "200");
    EXPECT_NE(first.body.find("LOGIN"), std::string::npos) << first.body;
    for (const Answer* a : {&first, &second})
        EXPECT_TRUE(std::regex_match(a->Header("Set-Cookie"),
                                     std::regex("Quillmere=[A-Z]{16}; Path=/; HttpOnly; SameSite=Strict")))
            << a->Header("Set-Cookie");
    EXPECT_NE(first.CookieId(), second.CookieId());

    // A failed log-on shows the page again with InvalidLogin.
    const Answer failed =
        Call("?view=login", {"-H", "Cookie: Quillmere=" + first.CookieId(), "--data", "username=admin&password=wrong"});
    // The 1 is the value of InvalidLogin as login.xsl prints it.
    EXPECT_NE(failed.body.find("LOGIN 1"), std::string::npos) << failed.body;

    struct Case {
        const char* form;
        const char* lastPage;
    };
    // The redirect goes to the main view in both cases. RequestedPage only decides which page the
    // session remembers: users when it is given, dashboard when it is not.
    for (const Case& c :
         {Case{"&RequestedPage=users", "Quillmere.dll?view=users"}, Case{"", "Quillmere.dll?view=dashboard"}}) {
        const Answer login = Call("?view=login");
        const Answer posted = Call("?view=login", {"-H", "Cookie: Quillmere=" + login.CookieId(), "--data",
                                                   std::string("username=admin&password=pw") + c.form});
        EXPECT_EQ(posted.code, "302");
        EXPECT_EQ(posted.Header("Location"), host_.Url("/Quillmere.dll?view=main"));
        const std::string id = posted.CookieId();
        ASSERT_FALSE(id.empty());
        EXPECT_NE(id, login.CookieId()); // a fresh id, not the one the browser brought
        UserSession user;
        BrowserSession browser;
        // Lookup gives 0 for a session that exists and -1 for one that does not.
        ASSERT_EQ(controller_.sessions.Lookup(id, user, browser), 0);
        EXPECT_EQ(browser.lastPage, c.lastPage);
        // The new cookie alone must carry the log-on to the next request.
        const Answer main = Call("?view=main", Cookie(id));
        EXPECT_NE(main.body.find("PAGE admin@x.test"), std::string::npos) << main.body;
    }
    // A log-on POST without any cookie is refused.
    const Answer bare = Call("?view=login", {"--data", "username=admin&password=pw"});
    // The name and password are right here, yet the answer is neither a redirect nor a new
    // session.
    EXPECT_EQ(bare.code, "200");
    EXPECT_TRUE(bare.CookieId().empty());
}

// A logged-off browser must not show a logged-on page from its history.
TEST_F(GUIRequestTest, DynamicAnswersAreNotStored) {
    const std::string id = LogOn("admin");
    // Covers the log-on page, a rendered page, an XML answer and an error page, as each must carry
    // the header. All four requests are sent while the list is built, before the first check runs.
    for (const auto& [name, answer] : {std::pair<std::string, Answer>{"login", Call("?view=login")},
                                       {"page", Call("?view=main", Cookie(id))},
                                       {"xml", Call("?view=main&POSTXML=1", PostXml(id))},
                                       {"error", Call("?view=nothing", Cookie(id))}}) {
        EXPECT_EQ(answer.code, name == "error" ? "404" : "200") << name;
        EXPECT_EQ(answer.Header("Cache-Control"), "no-store") << name << answer.headers;
    }
}

TEST_F(GUIRequestTest, ExpiredAndUnknownSessions) {
    // It has the form of a real id, 16 capital letters, so it is turned down as unknown and not as
    // malformed.
    const std::string unknown = "ZZZZZZZZZZZZZZZZ";
    const Answer page = Call("?view=main", Cookie(unknown));
    EXPECT_EQ(page.code, "302");
    EXPECT_EQ(page.Header("Location"), host_.Url("/Quillmere.dll?view=login&expired=1"));
    // A script gets an error document with Logout="1" in place of the redirect. Its request would
    // follow a redirect unseen and hand it the HTML of the log-on page.
    const Answer xmlhttp = Call("?view=main&XMLHTTP=1", Cookie(unknown));
    EXPECT_EQ(xmlhttp.code, "200");
    EXPECT_NE(xmlhttp.body.find("<Error>"), std::string::npos) << xmlhttp.body;
    EXPECT_NE(xmlhttp.body.find("Logout=\"1\""), std::string::npos) << xmlhttp.body;
}

TEST_F(GUIRequestTest, AnswerKinds) {
    const std::string id = LogOn("admin");
    const Answer raw = Call("?view=main&POSTXML=1", PostXml(id));
    // rfind with position 0 only tests the start: the body must open with the UTF-8 byte order
    // mark, directly followed by the XML declaration.
    EXPECT_EQ(raw.body.rfind("\xEF\xBB\xBF<?xml", 0), 0u) << raw.body;
    EXPECT_NE(raw.body.find("<Results Complete=\"true\""), std::string::npos) << raw.body;
    EXPECT_NE(raw.body.find("<Token>" + TokenOf(id) + "</Token>"), std::string::npos);

    const Answer missing = Call("?view=nothing", Cookie(id));
    EXPECT_NE(missing.body.find("ERROR File not found"), std::string::npos) << missing.body;

    // The name decodes to a";b, a line break, then "X: y ü.txt". In the plain form the quote and
    // the semicolon become underscores, the line break is dropped, and the two UTF-8 bytes of ü
    // become two underscores, which gives "a__bX: y __.txt".
    const Answer download =
        Call("?view=download&name=" + std::string("a%22%3Bb%0D%0AX%3A%20y%20%C3%BC.txt"), Cookie(id));
    EXPECT_EQ(download.body, "file body");
    size_t count = 0;
    // Stepping one past each match keeps the search from finding the same header again.
    for (size_t at = 0; (at = download.headers.find("Content-Disposition", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << download.headers;
    // Position 0 is the newline that Call added, so the search from 1 finds the end of the status
    // line. The mail parser has to start at the first real header.
    std::string headers = download.headers.substr(download.headers.find('\n', 1) + 1);
    // Python's mail parser reads the header independently of the server's code, so a quoting
    // mistake would show up as a different file name.
    CommandResult parsed = RunCommand({"python3", "-c",
                                       "import email,sys; m=email.message_from_string(sys.stdin.read());"
                                       "sys.stdout.write(m.get_filename())"},
                                      headers);
    // The plain form for simple readers, the exact name in UTF-8 for browsers.
    EXPECT_EQ(parsed.output, "a__bX: y __.txt") << download.Header("Content-Disposition");
    EXPECT_NE(download.Header("Content-Disposition").find("filename*=UTF-8''a%22%3BbX%3A%20y%20%C3%BC.txt"),
              std::string::npos)
        << download.headers;
}

// A template that cannot be used answers 500 with the server's short text:
// no error page, and never the folder the program is installed in.
TEST_F(GUIRequestTest, BrokenTemplatesAnswer500WithoutAPath) {
    // The oops element is not closed, so the file is not even well-formed XML.
    const std::string broken = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/"><oops></xsl:template></xsl:stylesheet>)";
    host_.Write("broken.xsl", broken);
    PageDescriptor page;
    page.kind = kPageXslt;
    // No absent.xsl is written, so the second page stands for a template that is missing, the
    // first for one that cannot be read.
    for (const auto& [name, file] : {std::pair{"broken", "broken.xsl"}, {"absent", "absent.xsl"}}) {
        page.templateName = file;
        RegisterPage(controller_.pages, name, page);
    }
    const std::string id = LogOn("admin");
    struct Case {
        const char* query;
        bool breakErrorPage; // exception.xsl broken as well
    };
    // The first three fail on the page's own template while the error page works. The last asks
    // for an unknown page, so the error page is needed and is itself the broken one.
    for (const Case& c : {Case{"?view=broken", false}, Case{"?view=absent", false},
                          Case{"?view=broken&XMLHTTP=1", false}, Case{"?view=nothing", true}}) {
        SCOPED_TRACE(c.query);
        // Written anew in each round, so that no case depends on what the one before it left
        // behind.
        const std::string errorPage = host_.Write("exception.xsl", c.breakErrorPage ? broken : kErrorPage);
        const Answer answer = Call(c.query, Cookie(id));
        EXPECT_EQ(answer.code, "500");
        // The host's root folder must not appear anywhere in the answer.
        EXPECT_EQ(answer.body.find(host_.Root()), std::string::npos) << answer.body;
        // The template is named by its name under Templates.
        const char* named = c.breakErrorPage                 ? "exception.xsl"
                            : std::strstr(c.query, "absent") ? "absent.xsl"
                                                             : "broken.xsl";
        EXPECT_NE(answer.body.find(named), std::string::npos) << answer.body;
    }
    host_.Write("exception.xsl", kErrorPage);
    // The session goes on.
    EXPECT_EQ(Call("?view=main", Cookie(id)).code, "200");
}

TEST_F(GUIRequestTest, TokensGuardStateChanges) {
    const std::string id = LogOn("admin");
    const std::string token = TokenOf(id);
    // The cookie alone is not enough for a POST, and neither is a wrong token. The right one is
    // accepted as the form field QMToken or as the header X-QM-Token.
    EXPECT_EQ(Call("?view=save", {"-H", "Cookie: Quillmere=" + id, "--data", "x=1"}).code, "403");
    EXPECT_EQ(Call("?view=save", {"-H", "Cookie: Quillmere=" + id, "--data", "x=1&QMToken=wrong"}).code, "403");
    EXPECT_EQ(Call("?view=save", {"-H", "Cookie: Quillmere=" + id, "--data", "x=1&QMToken=" + token}).code, "200");
    EXPECT_EQ(Call("?view=save", {"-H", "Cookie: Quillmere=" + id, "-H", "X-QM-Token: " + token, "--data", "x=1"}).code,
              "200");
    // Logging off changes state too, so it needs the token even as a GET.
    EXPECT_EQ(Call("?view=logout", Cookie(id)).code, "403");
    UserSession user;
    BrowserSession browser;
    // The refused log-off must have left the session in place.
    EXPECT_EQ(controller_.sessions.Lookup(id, user, browser), 0);
    EXPECT_EQ(Call("?view=logout&QMToken=" + token, Cookie(id)).code, "200");
    // After the log-off with the token, the id is no longer known.
    EXPECT_EQ(controller_.sessions.Lookup(id, user, browser), -1);
}

// A status thrown by a page or its factory is what the browser gets, with
// the status line's text.
TEST_F(GUIRequestTest, StatusesThrownByPagesReachTheBrowser) {
    RegisterXsltPage("guarded", &TokenGuardedPage::CreateInstance);
    RegisterXsltPage("missing", &MissingPage);
    const std::string id = LogOn("admin");
    struct Case {
        std::string query;
        std::string code;
        std::string text;
    };
    // The guarded page throws from HandleRequest, while for "missing" the factory throws before
    // there is a page. Both have to end as a plain status answer.
    for (const Case& c : {Case{"?view=guarded", "403", "Forbidden"},
                          Case{"?view=guarded&QMToken=" + TokenOf(id), "200", "PAGE admin@x.test"},
                          Case{"?view=missing", "404", "Not Found"}}) {
        const Answer answer = Call(c.query, Cookie(id));
        EXPECT_EQ(answer.code, c.code) << c.query;
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.query << ": " << answer.body;
    }
}

// The error page of a request that lacks a parameter answers 400, of an
// unknown page 404; the scripts' XML error stays 200, as they read its text.
TEST_F(GUIRequestTest, AnErrorPageSaysWhatWentWrongInItsStatus) {
    RegisterXsltPage("item", &ItemPage::CreateInstance);
    const std::string id = LogOn("admin");
    struct Case {
        std::string query;
        std::string code;
        std::string text;
    };
    // With item=1 the same page answers 200, so the 400 comes from the missing parameter alone.
    // The last case is the first one again, asked for by a script.
    for (const Case& c :
         {Case{"?view=item", "400", "ERROR Missing request parameter: item"},
          Case{"?view=item&item=1", "200", "PAGE admin@x.test"}, Case{"?view=nothing", "404", "ERROR File not found"},
          Case{"?view=item&XMLHTTP=1", "200", "Missing request parameter: item"}}) {
        const Answer answer = Call(c.query, Cookie(id));
        EXPECT_EQ(answer.code, c.code) << c.query;
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.query << ": " << answer.body;
    }
}

// An error text reaches the page as text: escaped for HTML in a rendered
// page and for XML in a Results answer, with nothing of script escaping.
TEST_F(GUIRequestTest, AnErrorTextIsEscapedForWhereItIsWritten) {
    const std::string id = LogOn("admin");
    const Answer page = Call("?view=failing", Cookie(id));
    // In HTML text only <, > and & need escaping; the quotes are expected unchanged.
    EXPECT_NE(page.body.find("ERROR Refused (twice): 'a' \"b\" &lt;c&gt; &amp; d;+"), std::string::npos) << page.body;
    for (const std::string& query : {std::string("?view=failing&XMLHTTP=1"), std::string("?view=failing&POSTXML=1")}) {
        // The POSTXML request is a POST and needs the session's token; the XMLHTTP one is a plain
        // GET with the cookie.
        const Answer xml = Call(query, query.find("POSTXML") != std::string::npos ? PostXml(id) : Cookie(id));
        std::smatch error;
        // The pattern ends at the next double quote, so a quote left unescaped in the text would
        // cut it short and fail the comparison below.
        ASSERT_TRUE(std::regex_search(xml.body, error, std::regex("<Results[^>]* Error=\"([^\"]*)\""))) << xml.body;
        std::string text = error[1];
        // &amp; is decoded last. Done first, it would turn "&amp;lt;" into "&lt;" and the next
        // step into "<", hiding text that had been escaped twice.
        for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
                 {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}})
            for (size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), character);
        EXPECT_EQ(text, kAwkwardError) << query << "\n" << xml.body;
        // A "\x" would be a trace of script escaping, which has no meaning in XML.
        EXPECT_EQ(xml.body.find("\\x"), std::string::npos) << xml.body;
    }
}

// The page's level is checked before the page is made: a caller below it
// gets the access text, a rendered page as 403, the scripts' XML error as 200.
int g_globalPagesMade = 0;
CXMLDataClass* CountedGlobalPage(CISAPIData& request) {
    ++g_globalPagesMade;
    // ItemPage needs "item", so the requests below carry item=1 and cannot fail for that reason
    // instead.
    return new ItemPage(request);
}

TEST_F(GUIRequestTest, APageAboveTheCallersLevelIsRefusedBeforeItIsMade) {
    PageDescriptor page;
    page.kind = kPageXslt;
    page.templateName = "page.xsl";
    page.factory = &CountedGlobalPage;
    // The "admin" of the log-on double administers a domain only, which is below this level;
    // "global" reaches it.
    page.access = kPageForGlobal;
    RegisterPage(controller_.pages, "global_only", page);
    // The counter is a global and would keep its count if the test were repeated in one process.
    g_globalPagesMade = 0;
    const std::string admin = LogOn("admin");
    const Answer refused = Call("?view=global_only&item=1", Cookie(admin));
    EXPECT_EQ(refused.code, "403");
    EXPECT_NE(refused.body.find("ERROR Access denied"), std::string::npos) << refused.body;
    const Answer xml = Call("?view=global_only&item=1&POSTXML=1", PostXml(admin));
    EXPECT_EQ(xml.code, "200");
    EXPECT_TRUE(std::regex_search(xml.body, std::regex("<Results[^>]* Error=\"Access denied"))) << xml.body;
    // Neither the rendered request nor the XML one may have called the factory.
    EXPECT_EQ(g_globalPagesMade, 0);
    const Answer shown = Call("?view=global_only&item=1", Cookie(LogOn("global")));
    EXPECT_EQ(shown.code, "200");
    EXPECT_NE(shown.body.find("PAGE global@x.test"), std::string::npos) << shown.body;
    // Only the global administrator's request made a page, and it made exactly one.
    EXPECT_EQ(g_globalPagesMade, 1);
}

TEST_F(GUIRequestTest, RowsOnlyForCallersWhoMaySeeThem) {
    const std::string admin = LogOn("admin");
    // The caller's own user id is 2, so user 9 is somebody else.
    const Answer refused = Call("?view=main&POSTXML=1&domain=7&user=9", PostXml(admin));
    EXPECT_FALSE(HasElement(refused.body, "Domain")) << refused.body;
    EXPECT_FALSE(HasElement(refused.body, "User")) << refused.body;
    // No session and no token are sent here, and the answer must hold no rows either.
    const Answer anonymous = Call("?view=custom_file&POSTXML=1&domain=1&user=1", PostXml(""));
    EXPECT_FALSE(HasElement(anonymous.body, "Domain")) << anonymous.body;
    EXPECT_FALSE(HasElement(anonymous.body, "User")) << anonymous.body;
    const std::string global = LogOn("global");
    // The same query as the refused one. Finding both elements here shows that their absence above
    // is due to the caller and not to a wrong element name.
    const Answer shown = Call("?view=main&POSTXML=1&domain=7&user=9", PostXml(global));
    EXPECT_TRUE(HasElement(shown.body, "Domain")) << shown.body;
    EXPECT_TRUE(HasElement(shown.body, "User")) << shown.body;
}

TEST_F(GUIRequestTest, RedirectsUseOnlyAHostName) {
    // A name or address may have a port after a colon. A space, a line break, a slash, a colon
    // without a port and an empty host are refused: in a Location header a line break would end
    // the line and a slash would begin a path.
    for (const auto& [host, ok] : std::vector<std::pair<std::string, bool>>{{"mail.x.test", true},
                                                                            {"127.0.0.1:4000", true},
                                                                            {"a b", false},
                                                                            {"x\r\ny", false},
                                                                            {"", false},
                                                                            {"evil.test/x", false},
                                                                            {"x:", false}})
        EXPECT_EQ(CGUIRequest::IsHostSyntax(host), ok) << host;
}

TEST_F(GUIRequestTest, SecureCookieOnlyOverHttps) {
    qmtest::CertificateFolderScope certificates;
    CSettings sslTls;
    ASSERT_FALSE(qmtest::LoadSelfSignedServerCertificate(sslTls).empty());
    webtest::HostSettings settings;
    const int port = qmtest::UnusedLoopbackPort();
    settings.httpIn = "";
    settings.httpsIn = std::to_string(port);
    // A second host over the same controller, so both serve one page table and one session map and
    // differ in how they are reached.
    WebTestHost secure(controller_.Settings(settings));
    secure.Start();
    qmtest::TempDir dir("qmcurl");
    // Call only reaches host_, so curl is run directly. The -k makes it accept the self-signed
    // certificate.
    CommandResult r = RunCommand({"curl", "-s", "-k", "-D", dir.Str() + "/h", "-o", "/dev/null", "--max-time", "30",
                                  "https://127.0.0.1:" + std::to_string(port) + "/Quillmere.dll?view=login"});
    std::stringstream h;
    h << std::ifstream(dir.Str() + "/h").rdbuf();
    EXPECT_TRUE(std::regex_search(
        h.str(), std::regex("Set-Cookie: Quillmere=[A-Z]{16}; Path=/; HttpOnly; SameSite=Strict; Secure")))
        << h.str();
    // Over plain HTTP the attribute must be absent: a browser does not send a Secure cookie back
    // over HTTP, and the session would be lost with the next request.
    EXPECT_EQ(Call("?view=login").Header("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(GUIRequestTest, LargeBodiesOnlyWithALiveSession) {
    qmtest::TempDir dir("qmbig");
    // Both bodies are just over 1 MiB; this one is 1048588 bytes, the two of "x=" and 1048586
    // letters.
    const std::string big = dir.WriteFile("big", "x=" + std::string(1024 * 1024 + 10, 'a')).string();
    const std::string bigXml =
        dir.WriteFile("big.xml", "<root><x>" + std::string(1024 * 1024 + 10, 'a') + "</x></root>").string();
    // Having a cookie is not enough: an id that names no session is held to the same limit as no
    // cookie at all.
    EXPECT_EQ(Call("?view=save", {"--data-binary", "@" + big}).code, "413");
    EXPECT_EQ(Call("?view=save", {"-H", "Cookie: Quillmere=ZZZZZZZZZZZZZZZZ", "--data-binary", "@" + big}).code, "413");
    const std::string id = LogOn("admin");
    const std::vector<std::string> session = {"-H", "Cookie: Quillmere=" + id, "-H", "X-QM-Token: " + TokenOf(id)};
    // Puts the session's cookie and token in front of the arguments, so that only the kind of body
    // differs between the two requests below.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), session.begin(), session.end());
        return args;
    };
    // A form is small whoever sends it; a posted document of a logged-on
    // browser may be larger.
    EXPECT_EQ(Call("?view=save", with({"--data-binary", "@" + big})).code, "413");
    // About the same size as the refused form and from the same session, but marked as a document
    // by POSTXML=1 and its content type.
    EXPECT_EQ(Call("?view=save&POSTXML=1", with({"-H", "Content-Type: text/xml", "--data-binary", "@" + bigXml})).code,
              "200");
}

} // namespace
