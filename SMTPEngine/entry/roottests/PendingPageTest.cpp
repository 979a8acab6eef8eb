// The rows of pages that have not landed, served by the web server as the
// program registers them: 404 with the server's short text, no error page
// and no path of the machine.
#include "services/Authenticate.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "web/GUIRequest.h"
#include "web/tests/WebTestHost.h"
#include "webpages/PageTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace pendingpages {
namespace {

using webtest::WebTestHost;

struct Answer {
    int code = 0;
    std::string head;
    std::string body;
};

// One request on its own connection; the server closes it after the answer.
Answer Request(int port, const std::string& request) {
    Answer answer;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return answer;
    }
    send(fd, request.data(), request.size(), 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    const size_t end = text.find("\r\n\r\n");
    answer.head = text.substr(0, end);
    answer.body = end == std::string::npos ? "" : text.substr(end + 4);
    if (text.rfind("HTTP/1.", 0) == 0 && text.size() > 12) answer.code = std::atoi(text.c_str() + 9);
    return answer;
}

// The log-on double: "admin"/"pw" is a global administrator.
int TestLogon(CISAPIData& request) {
    std::string user, password;
    if (!request.IsPost()) return -1;
    request.GetFormString("username", user, true);
    request.GetFormString("password", password, true);
    if (user != "admin" || password != "pw") return -1;
    request.User().userId = 1;
    request.User().email = "admin@x.test";
    request.User().isAdmin = request.User().isGlobalAdmin = true;
    return 0;
}

class PendingPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string page = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html"/><xsl:template match="/root"><p>PAGE <xsl:value-of select="Error"/></p></xsl:template>
</xsl:stylesheet>)";
        host_.Write("exception.xsl", page);
        host_.Write("login.xsl", page);
        PageRegistry& pages = pages_;
        pages.clear();
        RegisterAllPages(pages);
        // The log-on page's own class needs a database: a plain page stands in.
        PageDescriptor login;
        login.kind = kPageXslt;
        login.templateName = "login.xsl";
        RegisterPage(pages, "login", login);
        sessions_.ClearForTest();
        host_.Start();
    }
    void TearDown() override {
        host_.Stop();
        sessions_.ClearForTest();
    }

    // The request controller over the page table, as the program serves it.
    webtest::HostSettings ControllerSettings() {
        services_.pages = &pages_;
        services_.sessions = &sessions_;
        webtest::HostSettings settings;
        settings.services = &services_;
        settings.dynamic = CGUIRequest::Handler(services_, &TestLogon);
        settings.bodyCap = CGUIRequest::BodyCap(services_);
        return settings;
    }

    // Logs on and answers the session's cookie.
    std::string LogOn() {
        const Answer first = Request(host_.Port(), "GET /Quillmere.dll?view=login HTTP/1.0\r\n\r\n");
        const std::string cookie = CookieOf(first);
        const std::string form = "username=admin&password=pw";
        const Answer posted =
            Request(host_.Port(), "POST /Quillmere.dll?view=login HTTP/1.0\r\nCookie: Quillmere=" + cookie +
                                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string(form.size()) + "\r\n\r\n" + form);
        EXPECT_EQ(posted.code, 302) << posted.head;
        return CookieOf(posted);
    }
    static std::string CookieOf(const Answer& answer) {
        std::smatch m;
        return std::regex_search(answer.head, m, std::regex("Set-Cookie: Quillmere=([A-Z]{16})")) ? m[1].str() : "";
    }
    Answer Get(const std::string& query, const std::string& cookie) {
        return Request(host_.Port(),
                       "GET /Quillmere.dll?" + query + " HTTP/1.0\r\nCookie: Quillmere=" + cookie + "\r\n\r\n");
    }

    PageRegistry pages_;
    CSessionMap sessions_;
    Services services_;
    WebTestHost host_{ControllerSettings()};
};

TEST_F(PendingPageTest, EveryPendingRowAnswers404WithoutAPath) {
    std::ifstream file(std::string(QM_SOURCE_DIR) + "/webpages/tests/pending_pages.txt");
    std::vector<std::string> pending;
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) pending.push_back(line);
    // Empty once every page has landed: then only the unknown view below
    // is left to answer.
    const std::string cookie = LogOn();
    ASSERT_FALSE(cookie.empty());
    for (const std::string& name : pending) {
        for (const std::string& query : {"view=" + name, "view=" + name + "&XMLHTTP=1"}) {
            const Answer answer = Get(query, cookie);
            EXPECT_EQ(answer.code, 404) << query << "\n" << answer.head;
            EXPECT_NE(answer.body.find("Not Found"), std::string::npos) << query << "\n" << answer.body;
            EXPECT_EQ(answer.body.find(host_.Root()), std::string::npos) << query << "\n" << answer.body;
            EXPECT_EQ(answer.body.find("PAGE"), std::string::npos) << query << ": an error page";
        }
    }
    // An unknown view keeps its error page.
    const Answer unknown = Get("view=no_such_page", cookie);
    EXPECT_EQ(unknown.code, 200);
    EXPECT_NE(unknown.body.find("PAGE File not found"), std::string::npos) << unknown.body;
}

} // namespace
} // namespace pendingpages
