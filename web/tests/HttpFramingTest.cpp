// Request framing: folded header lines, Content-Length and
// Transfer-Encoding as a real server answers them over loopback, the same
// requests fed to one connection in two pieces split at every byte, and the
// XML-RPC call over its own limit answered before its body is read.
#include <gtest/gtest.h>

#include "services/HttpStatus.h"
#include "services/RequestLimits.h"
#include "services/SessionMap.h"
#include "testsupport/LoopbackClient.h"
#include "testsupport/TestSupport.h"
#include "web/GUIRequest.h"
#include "web/HTTPSocket.h"
#include "web/tests/WebTestHost.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace framingtest {

using webtest::HostSettings;
using webtest::WebTestHost;

// Sends the bytes over a loopback connection and reads the answer until the
// server closes.
std::string Raw(int port, const std::string& request) {
    return qmtest::ExchangeOverLoopback(port, request, std::chrono::seconds(60));
}

// The number after the first blank: "HTTP/1.0 400 Bad Request" gives 400, because atoi stops at
// the first character that is no digit. An answer without a blank, such as an empty one, gives 0,
// which no case expects, so a dropped connection shows up as a plain mismatch.
int StatusOf(const std::string& answer) {
    const size_t blank = answer.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(answer.c_str() + blank + 1);
}

// Left open on purpose: there is no empty line yet, so each case adds its own length or coding
// lines, the empty line and the body.
const std::string kPost = "POST /Quillmere.dll?view=f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n";

// One request with the status it must get. The same table is sent to a real server and fed in
// pieces to a bare connection, so a new row is covered by both tests.
struct FramingCase {
    const char* name;
    std::string request;
    int status;
};

// The cases with their neighbours that must still pass.
std::vector<FramingCase> FramingCases() {
    // The statuses hold only under a body cap of 64, which both users of the table install: 64
    // bytes pass and 65 get 413. The two lengths from 2^64 up are picked for what 64-bit
    // arithmetic would make of them: 18446744073709551619 would become 3, exactly the size of
    // "a=1", so a parser that wraps would answer 200 instead of 400.
    return {
        {"plain GET", "GET /a.htm HTTP/1.0\r\nHost: x\r\n\r\n", 200},
        {"fold with blank", "GET /a.htm HTTP/1.0\r\nX-Foo: a\r\n Cookie: Quillmere=0123456789abcdef\r\n\r\n", 400},
        {"fold with TAB", "GET /a.htm HTTP/1.0\r\nX-Foo: a\r\n\tContent-Length: 5\r\n\r\n", 400},
        {"fold right after the request line", "GET /a.htm HTTP/1.0\r\n Host: x\r\n\r\n", 400},
        {"blank inside a value", "GET /a.htm HTTP/1.0\r\nUser-Agent: a b\tc\r\n\r\n", 200},
        {"length", kPost + "Content-Length: 3\r\n\r\na=1", 200},
        {"length with blanks around it", kPost + "Content-Length:  3 \r\n\r\na=1", 200},
        {"length repeated alike", kPost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\na=1", 200},
        {"length twice, different", kPost + "Content-Length: 3\r\nContent-Length: 5\r\n\r\na=1&b", 400},
        {"length twice, last larger", kPost + "Content-Length: 5\r\nContent-Length: 3\r\n\r\na=1", 400},
        {"length list", kPost + "Content-Length: 3, 5\r\n\r\na=1", 400},
        {"length list alike", kPost + "Content-Length: 3, 3\r\n\r\na=1", 400},
        {"length with plus", kPost + "Content-Length: +3\r\n\r\na=1", 400},
        {"length with minus", kPost + "Content-Length: -3\r\n\r\na=1", 400},
        {"length with suffix", kPost + "Content-Length: 3abc\r\n\r\na=1", 400},
        {"length in hex", kPost + "Content-Length: 0x3\r\n\r\na=1", 400},
        {"length 2^64 (wraps to 0)", kPost + "Content-Length: 18446744073709551616\r\n\r\na=1", 400},
        {"length 2^64 + 3 (wraps to 3)", kPost + "Content-Length: 18446744073709551619\r\n\r\na=1", 400},
        {"length above 63 bits", kPost + "Content-Length: 9223372036854775808\r\n\r\na=1", 400},
        {"length of 63 bits, over the cap", kPost + "Content-Length: 9223372036854775807\r\n\r\na=1", 413},
        {"length 0", kPost + "Content-Length: 0\r\n\r\n", 411},
        {"length with leading zeros", kPost + "Content-Length: 0003\r\n\r\na=1", 200},
        {"length empty", kPost + "Content-Length:\r\n\r\n", 411},
        {"length exactly the cap", kPost + "Content-Length: 64\r\n\r\n" + std::string(64, 'x'), 200},
        {"length one over the cap", kPost + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), 413},
        {"chunked", kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\nGET /a.htm HTTP/1.0\r\n\r\n", 501},
        {"chunked on a GET", "GET /a.htm HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"identity", kPost + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\na=1", 400},
        {"chunked and length", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\na=1", 400},
        {"length and chunked", kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\na=1", 400},
        {"empty transfer coding", kPost + "Transfer-Encoding:\r\nContent-Length: 3\r\n\r\na=1", 400},
        // A proxy in front may read a name with blanks as its own field.
        {"blank before the colon", kPost + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\na=1", 400},
        {"TAB before the colon", "GET /a.htm HTTP/1.0\r\nHost\t: x\r\n\r\n", 400},
        {"blank inside a name", "GET /a.htm HTTP/1.0\r\nUser Agent: x\r\n\r\n", 400},
    };
}

// The same cap for every request, whatever its header says, so the edge can be tested with bodies
// of a few dozen bytes. SplitFeed has to use the same number.
HostSettings CapOf64() {
    HostSettings settings;
    settings.bodyCap = [](const HttpRequest&) { return uint64_t(64); };
    return settings;
}

TEST(HttpFraming, EachRequestGetsItsStatusAndTheServerAnswersTheNext) {
    WebTestHost host(CapOf64());
    // The GET cases that expect 200 ask for this file; without it they would get 404.
    host.Write("a.htm", "a");
    host.Start();
    for (const FramingCase& c : FramingCases()) {
        const std::string answer = Raw(host.Port(), c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
        // A second request on a new connection after each case. If a bad request upsets the
        // server, the message names the case that did it rather than a later one.
        EXPECT_EQ(StatusOf(Raw(host.Port(), "GET /a.htm HTTP/1.0\r\n\r\n")), 200) << "after " << c.name;
    }
}

TEST(HttpFraming, AFoldedCookieLogsNobodyOn) {
    WebTestHost host(CapOf64());
    host.Start();
    const std::string answer =
        Raw(host.Port(), "GET /Quillmere.dll?view=x HTTP/1.0\r\nX-Foo: a\r\n Cookie: Quillmere=abc\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 400);
    // The host's test page prints the cookie it received after the word "cookie", as the log test
    // in HttpServerTest.cpp relies on. Not finding the word shows that no page was run with the
    // folded line taken as a Cookie header.
    EXPECT_EQ(answer.find("cookie"), std::string::npos) << answer;
}

// A connection without a socket (answers go nowhere), fed as reads complete.
class Connection : public CHTTPSocket {
public:
    using CHTTPSocket::CHTTPSocket;
    // Plays the part of a finished read: the bytes go into the receive buffer, then the connection
    // is told how many arrived. The buffer is cleared first, or the bytes of the previous piece
    // would be handed over a second time.
    void Receive(const std::string& bytes) {
        ReceiveBuffer().Clear();
        ReceiveBuffer().Append(bytes.data(), bytes.size());
        OnReadComplete(int(bytes.size()));
    }
};

// One connection fed the request in two reads.
class SplitFeed {
public:
    // The descriptor is empty, so nothing is read from or written to a network. OnConnect has to
    // run before the first Receive, as it would for an accepted connection.
    SplitFeed() : socket_(qm::UniqueFd(), 80, false, 0, handler_, cap_) { socket_.OnConnect(0, 0); }
    int Feed(const std::string& first, const std::string& second) {
        // The second piece is withheld once the first has settled the matter, either by
        // dispatching the request or by moving the status away from 200. With the cut after the
        // empty line of a request whose length is "+3", the first piece already gives 400 and the
        // body is never fed.
        for (const std::string* piece : {&first, &second})
            if (!piece->empty() && !socket_.Dispatched() && socket_.Response().status == 200) socket_.Receive(*piece);
        return socket_.Response().status;
    }
    // Needed beside the status, because a request that is still incomplete also reads 200.
    bool Dispatched() const { return socket_.Dispatched(); }

private:
    const CHTTPThread::DynamicHandler handler_ = [](CHTTPThread*, HttpRequest&, HttpResponse& response, CSessionLog&,
                                                    CFilemap&) {
        SetField(response.contentType, "text/plain");
        return std::string("ok");
    };
    const CHTTPSocket::BodyCapHook cap_ = [](const HttpRequest&) { return uint64_t(64); };
    // Declared last because members are built in the order of declaration: the hook and the
    // handler exist before the socket is given them, and are destroyed after it.
    Connection socket_;
};

TEST(HttpFraming, TheStatusDoesNotDependOnWhereTheBytesSplit) {
    qmtest::TempDir templates("qmsplit");
    // The unnamed stream is destroyed at the end of the statement, so the file is closed and
    // complete before a request asks for it.
    std::ofstream(templates.Str() + "/a.htm") << "a";
    // No host runs in this test, so it names the folder of its files itself, with the closing
    // slash.
    GlobalSettings("Directories").SetString("Templates", templates.Str() + "/");
    GlobalSettings("Directories").MergeChanges();
    for (const FramingCase& c : FramingCases()) {
        // The bound is inclusive: the first and last rounds feed the whole request in one read,
        // and the others cut it at each place between, also between CR and LF or inside a number.
        for (size_t at = 0; at <= c.request.size(); ++at) {
            // A new connection each round, since the status and the dispatched state of the last
            // one would carry over.
            SplitFeed feed;
            const int status = feed.Feed(c.request.substr(0, at), c.request.substr(at));
            ASSERT_EQ(status, c.status) << c.name << ", split at " << at;
            if (c.status == 200) EXPECT_TRUE(feed.Dispatched()) << c.name << ", split at " << at;
        }
    }
}

// The parser takes bare decimal digits up to INT64_MAX and gives nullopt for the rest. Its result
// is not yet the answer to the client: "1 " fails here though the table above accepts blanks
// around a length, and "0" is a valid value here though the server answers it with 411.
TEST(HttpFraming, ContentLengthValues) {
    const struct {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"0003", 3},
        {"9223372036854775807", uint64_t(INT64_MAX)},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,1", std::nullopt},
        {"\xd9\xa1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CHTTPSocket::ParseContentLength(c.text), c.value) << c.text;
}

// Each page has its own body limit, decided from the header by the page's
// key and the caller's session: XML-RPC's under every spelling that reaches
// the XML-RPC page, small ones for forms and posted XML and for callers
// without a session, uploads by their page for callers who may upload; a
// logged-on POST whose token cannot come first is refused outright.
TEST(HttpFraming, EachPageHasItsOwnBodyLimit) {
    PageRegistry pages;
    CSessionMap sessions;
    Services services;
    services.pages = &pages;
    services.sessions = &sessions;
    // Cleared here and again at the end, so that no session passes from one test to another.
    sessions.ClearForTest();
    const std::string global = "GLOBALGLOBALGLOB", admin = "ADMINADMINADMINA";
    const std::string token = "T0KEN";
    // Both users are administrators and share one token; apart from their ids they differ in
    // isGlobalAdmin alone. That makes the restore rows telling: with the same query and type the
    // global one gets the server's limit, the other the form limit.
    for (const auto& [id, isGlobal] : {std::pair{global, true}, std::pair{admin, false}}) {
        UserSession user;
        user.userId = isGlobal ? 1 : 2;
        user.isAdmin = true;
        user.isGlobalAdmin = isGlobal;
        BrowserSession browser;
        browser.userId = user.userId;
        browser.token = token;
        sessions.Create(id, user, browser);
    }
    const uint64_t rpc = XmlRpcRequestLimit();
    const uint64_t server = ServerRequestLimit();
    // The limits must differ, anonymous below XML-RPC below server. If two were equal, a row could
    // pass with the wrong one chosen.
    ASSERT_LT(rpc, server);
    ASSERT_LT(kAnonymousBodyLimit, rpc);
    const char* form = "application/x-www-form-urlencoded";
    const char* multipart = "multipart/form-data; boundary=x";
    // Doubles as the start value of the result below, so it must not equal a real limit.
    constexpr uint64_t kRefused = 0;
    // The rows come in near pairs that change one thing. Posted XML for view=users gets its limit
    // with the token in the header or in the query, and is refused when the token is missing or
    // wrong. An urlencoded form without a token still gets the form limit, while a multipart
    // restore without one is refused.
    const struct {
        const char* query;
        std::string session;
        const char* type;
        const char* headerToken;
        uint64_t limit; // kRefused: 403 before the body
        // Whether the request must come back marked kPageAnswersOversize.
        bool toPage;
    } cases[] = {
        {"view=xmlrpc", global, "text/xml", "", rpc, true},
        {"view=XMLRPC", admin, "text/xml", "", rpc, true},
        {"view=XmlRpc", admin, "text/xml", "", rpc, true},
        {"view=xmlrpc.x", admin, "text/xml", "", rpc, true},
        {"view=/xmlrpc", admin, "text/xml", "", rpc, true},
        {"x=1&VIEW=xmlrpc", admin, "text/xml", "", rpc, true},
        {"view=xmlrpc", "", "text/xml", "", kAnonymousBodyLimit, true},
        {"view=XMLRPC", "ZZZZZZZZZZZZZZZZ", "text/xml", "", kAnonymousBodyLimit, true},
        {"view=xmlrpcs", admin, form, "", kFormBodyLimit, false},
        {"view=users", admin, form, "", kFormBodyLimit, false},
        {"view=users", "", form, "", kAnonymousBodyLimit, false},
        {"view=login", global, form, "", kAnonymousBodyLimit, false},
        {"view=login&POSTXML=1", "", "text/xml", "", kAnonymousBodyLimit, false},
        {"view=quarantine_manager", global, form, "", kAnonymousBodyLimit, false},
        {"view=users&POSTXML=1", admin, "text/xml", "T0KEN", kPostXmlBodyLimit, false},
        {"view=users&POSTXML=1", admin, "text/xml", "", kRefused, false},
        {"view=users&POSTXML=1", admin, "text/xml", "wrong", kRefused, false},
        {"view=users&POSTXML=1&QMToken=T0KEN", admin, "text/xml", "", kPostXmlBodyLimit, false},
        {"view=users", admin, "text/plain", "", kRefused, false},
        {"view=users", admin, multipart, "T0KEN", kFormBodyLimit, false},
        {"view=restore&QMToken=T0KEN", global, multipart, "", server, false},
        {"view=Restore&QMToken=T0KEN", global, multipart, "", server, false},
        {"view=restore&QMToken=T0KEN", admin, multipart, "", kFormBodyLimit, false},
        {"view=restore", global, multipart, "", kRefused, false},
        {"view=restore&QMToken=T0KEN", global, form, "", kFormBodyLimit, false},
        {"view=custom_style_editor&QMToken=T0KEN", admin, multipart, "", 4 * 1024 * 1024, false},
        {"view=user_import&QMToken=T0KEN", admin, multipart, "", 256 * 1024 * 1024, false},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        SetField(request.queryString, c.query);
        SetField(request.contentType, c.type);
        SetField(request.token, c.headerToken);
        // An anonymous caller sends no cookie at all. The row with an unknown session id covers
        // the other way to be without a session, and expects the same limit.
        if (!c.session.empty()) SetField(request.cookie, "Quillmere=" + c.session);
        const std::string what = std::string(c.query) + " " + c.type + " " + c.session;
        // A throw leaves this at kRefused. So a wrongly refused row fails on its limit below, and
        // so does a row that should be refused but gets a limit.
        uint64_t limit = kRefused;
        try {
            limit = CGUIRequest::AdmitBody(services, request);
        } catch (const HttpStatus& status) {
            EXPECT_EQ(status.Code(), 403) << what;
        }
        EXPECT_EQ(limit, c.limit) << what;
        // The inner parentheses are needed, because != binds more tightly than &.
        EXPECT_EQ((request.flags & HttpRequest::kPageAnswersOversize) != 0, c.toPage) << what;
    }
    sessions.ClearForTest();
}

// Over its cap, a request the page answers itself is dispatched at once,
// without its body; any other gets 413.
TEST(HttpFraming, OversizeGoesToThePageUnread) {
    qmtest::TempDir templates("qmsplit");
    GlobalSettings("Directories").SetString("Templates", templates.Str() + "/");
    GlobalSettings("Directories").MergeChanges();
    for (const bool toPage : {true, false}) {
        uint32_t seenFlags = 0;
        // Starts at a value the handler should not see, so the 0 checked below proves that it ran
        // and was given no body bytes.
        uint64_t seenBytes = 99;
        const CHTTPThread::DynamicHandler handler = [&](CHTTPThread*, HttpRequest& request, HttpResponse&, CSessionLog&,
                                                        CFilemap&) {
            seenFlags = request.flags;
            seenBytes = request.bodyBytes;
            return std::string("fault");
        };
        // The hook does two jobs in one call: it returns the cap and may mark the request. The
        // mark has to be set here, as the cap is compared right after the header.
        const CHTTPSocket::BodyCapHook cap = [toPage](HttpRequest& request) {
            if (toPage) request.flags |= HttpRequest::kPageAnswersOversize;
            return uint64_t(16);
        };
        Connection socket(qm::UniqueFd(), 80, false, 0, handler, cap);
        socket.OnConnect(0, 0);
        // Announces 524288000 bytes and sends none, so whatever happens next was decided from the
        // header alone.
        socket.Receive("POST /Quillmere.dll?view=xmlrpc HTTP/1.0\r\nContent-Length: 524288000\r\n\r\n");
        EXPECT_EQ(socket.Dispatched(), toPage);
        EXPECT_EQ(socket.Response().status, toPage ? 200 : 413);
        // Without the mark the handler is not run, and the two values still hold what they started
        // with.
        if (toPage) {
            EXPECT_TRUE(seenFlags & HttpRequest::kBodyNotRead);
            EXPECT_EQ(seenBytes, 0u);
        }
    }
}

} // namespace framingtest
