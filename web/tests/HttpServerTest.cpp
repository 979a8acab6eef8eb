/*
 * Starts the web server inside the test process and checks what outside clients (curl, a Python
 * script, openssl) get back from it. A typical test fills HostSettings, builds a WebTestHost,
 * writes the files to be served and calls Start, then compares status, header, body and log lines.
 * Settings have to be complete before the host is built. The log queue is shared by the whole
 * process and only emptied by the tests themselves, so a test that looks for a line first takes
 * away what earlier ones left.
 */
#include <gtest/gtest.h>

#include "foundation/files/RegistryHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "services/PageRegistry.h"
#include "testsupport/IocHarness.h"
#include "testsupport/PortHolders.h"
#include "web/HTTPSocket.h"
#include "web/tests/WebTestHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

using qmtest::CommandResult;
using qmtest::RunCommand;
using webtest::HostSettings;
using webtest::WebTestHost;

// The lines queued for one log since the last call (the test host runs no log thread).
std::string TakeLog(int logType) {
    std::string text;
    LogQueueEntry entry;
    // Pop removes entries of every kind, and those of other logs are dropped. Taking the system
    // log therefore also loses HTTP lines that were waiting.
    while (CLogQueue::Instance().Pop(entry))
        if (entry.logType == logType) text += entry.text;
    return text;
}

// The same until the lines hold `text`: a connection's lines are queued
// when it closes, which can come after the client has its answer.
std::string TakeLogUntil(int logType, const std::string& text) {
    // Static: a thread that read the wake-up before the detach may still
    // call it afterwards.
    static struct Waiter {
        std::mutex lock;
        std::condition_variable queued;
        static void Wake(void* self) {
            auto* waiter = static_cast<Waiter*>(self);
            // Holding the lock keeps the wake-up from falling between the waiter's look at the
            // queue and its going to sleep. Without it the wake-up could be lost and the waiter
            // would sleep until the limit.
            std::lock_guard<std::mutex> hold(waiter->lock);
            waiter->queued.notify_all();
        }
    } waiter;
    CLogQueue& queue = CLogQueue::Instance();
    // Attached before the queue is first emptied, so that a line added just after that still wakes
    // the loop.
    queue.AttachConsumer(&Waiter::Wake, &waiter);
    std::string log;
    // One limit for all rounds, not a new minute for each line that arrives. The steady clock does
    // not jump when the system time is set.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::unique_lock<std::mutex> hold(waiter.lock);
        log += TakeLog(logType);
        // The text is looked for first, so nothing waits once it is there. When the time runs out
        // with the queue still empty, the loop ends too and the caller gets the lines so far to
        // show in its failure message.
        if (log.find(text) != std::string::npos ||
            !waiter.queued.wait_until(hold, limit, [&] { return queue.Size() > 0; }))
            break;
    }
    queue.DetachConsumer();
    // Picks up lines that were queued between the last look and the detaching.
    return log + TakeLog(logType);
}

// Hands the bytes to a script instead of curl, for requests that curl would complete or tidy, such
// as one without the end of its header.
std::string Raw(int port, const std::string& request) {
    CommandResult r =
        RunCommand({"python3", std::string(QM_SOURCE_DIR) + "/web/tests/rawhttp.py", std::to_string(port)}, request);
    return r.output;
}

// Without a line end find gives npos and the whole answer comes back, so an empty answer gives an
// empty string.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// What one curl run gave: its exit status, the HTTP status as text, and the body. The code stays
// text because curl prints "000" when it got no answer.
struct Curl {
    int exit = -1;
    std::string code;
    std::string body;
};

// The body goes to a file, so that curl's output holds nothing but the code asked for with -w. If
// curl wrote no file, the read fails and the body stays empty.
Curl RunCurl(const std::vector<std::string>& extra, const std::string& url) {
    qmtest::TempDir dir("qmcurl");
    std::string bodyPath = dir.Str() + "/body";
    std::vector<std::string> args = {"curl", "-s", "-o", bodyPath, "-w", "%{http_code}", "--max-time", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    CommandResult r = RunCommand(args);
    Curl out;
    out.exit = r.status;
    out.code = r.output;
    std::ifstream in(bodyPath, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    out.body = body.str();
    return out;
}

// GoogleTest builds a new fixture for each test, so each has its own folders and its own server.
class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        host_.Write("index.htm", "root index");
        host_.Write("dir/index.htm", "dir index");
        // Two names that differ in case only, with different contents: a server that folded case
        // would send the wrong one. The test folder must lie on a file system that keeps them
        // apart.
        host_.Write("A.htm", "upper A");
        host_.Write("a.htm", "lower a");
        // Its text must not reach a client: the table asks for a path below this name and expects
        // the page's answer instead.
        host_.Write("x.DLL", "not sent");
        std::filesystem::create_directories(host_.Templates() + "/sub");
        ::mkfifo((host_.Templates() + "/fifo.htm").c_str(), 0600);
        std::ofstream(outside_.Str() + "/secret.htm") << "secret";
        // This link and the next lead from the served folder to one outside it. Both targets
        // exist, so the 403 in the table comes from where they lie and not from a missing file.
        std::filesystem::create_symlink(outside_.Str() + "/secret.htm", host_.Templates() + "/out.htm");
        std::filesystem::create_directory_symlink(outside_.Str(), host_.Templates() + "/outdir");
        host_.Start();
    }

    WebTestHost host_;
    qmtest::TempDir outside_{"qmoutside"};
};

TEST_F(StaticFiles, CurlTable) {
    // Curl resolves "/../" itself unless told --path-as-is, and the server would never see the
    // dots. Rows with %2e and %5c check that a path is judged after decoding, where they stand for
    // a dot and a backslash. The FIFO must get its 404 at once: opening one for reading normally
    // blocks until somebody writes.
    struct Case {
        std::vector<std::string> args;
        std::string path;
        std::string code;
        std::string body; // contained in the body
    } cases[] = {
        {{}, "/", "200", "root index"},
        {{}, "/dir/", "200", "dir index"},
        {{}, "/dir", "403", "Forbidden"},
        {{"--path-as-is"}, "/../x", "403", ""},
        {{"--path-as-is"}, "//x", "403", ""},
        {{"--path-as-is"}, "/%2e%2e/x", "403", ""},
        {{"--path-as-is"}, "/..%5cx", "403", ""},
        {{"--path-as-is"}, "/dir/..%5c..%5cx", "403", ""},
        {{}, "/%41.htm", "200", "upper A"},
        {{}, "/a.htm", "200", "lower a"},
        {{"-X", "POST"}, "/a.htm", "411", "Length Required"},
        {{"-X", "PUT"}, "/a.htm", "501", "Not Implemented"},
        {{}, "/missing.htm", "404", "<H1>Not Found</H1>"},
        {{}, "/x.DLL/more?view=dyn", "200", "view=dyn"},
        {{}, "/sub/Quillmere.dll?view=login&a=%41", "200", "query A=A"},
        {{}, "/nosub/Quillmere.dll", "404", ""},
        {{}, "/a.htm/more", "403", ""},
        {{}, "/a%00.htm", "400", "Bad Request"},
        {{}, "/a%0a.htm", "400", ""},
        {{}, "/fifo.htm", "404", ""},
        {{}, "/out.htm", "403", ""},
        {{}, "/outdir/secret.htm", "403", ""},
    };
    for (const Case& c : cases) {
        Curl r = RunCurl(c.args, host_.Url(c.path));
        EXPECT_EQ(r.code, c.code) << c.path;
        // An empty expected text is found in any body, so those rows check the code alone.
        EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
    }
}

TEST_F(StaticFiles, HeaderBlockIsExact) {
    std::string answer = Raw(host_.Port(), "GET /a.htm HTTP/1.0\r\nHost: x\r\n\r\n");
    const std::regex expected(
        "HTTP/1\\.0 200 OK\r\n"
        "Server: TARNWICK Quillmere 1\\.0\\.0\r\n"
        "Date: (\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT)\r\n"
        "MIME-Version: 1\\.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 7\r\n"
        "Last-Modified: (\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT)\r\n"
        "Expires: (\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT)\r\n"
        "Connection: close\r\n\r\n"
        "lower a");
    std::smatch m;
    // regex_match has to cover the whole answer, so an extra header line, another order or one
    // byte after the 7 of "lower a" fails.
    ASSERT_TRUE(std::regex_match(answer, m, expected)) << answer;
    // Copied out now because the match results point into answer, which is given new text further
    // down.
    const std::string dateText = m[1].str(), lastModified = m[2].str(), expires = m[3].str();
    // An independent reader of HTTP dates.
    struct stat info;
    ASSERT_EQ(stat((host_.Templates() + "/a.htm").c_str(), &info), 0);
    auto parse = [](const std::string& date) {
        CommandResult r = RunCommand(
            {"python3", "-c",
             "import email.utils,sys;print(int(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()))", date});
        // If Python cannot read the date it prints nothing to stdout, atoll gives 0, and the
        // comparison fails.
        return std::atoll(r.output.c_str());
    };
    EXPECT_EQ(parse(lastModified), int64_t(info.st_mtime));
    const int64_t date = parse(dateText);
    EXPECT_NEAR(double(date), double(time(nullptr)), 60.0);
    // Expires lies 31536000 seconds after Date, that is 365 days of 86400 seconds, counted from
    // the answer and not from the file's time.
    EXPECT_EQ(parse(expires), date + 31536000);

    // HEAD: the header with the file's length, no body.
    answer = Raw(host_.Port(), "HEAD /a.htm HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find("Content-Length: 7\r\n"), std::string::npos);
    // The answer ends with the empty line that closes the header, so nothing follows it.
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
    // Not modified since its own Last-Modified second.
    answer = Raw(host_.Port(), "GET /a.htm HTTP/1.0\r\nIf-Modified-Since: " + lastModified + "\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 304 Not Modified");
    // A 304 must not carry the small HTML page that other status answers have.
    EXPECT_EQ(answer.find("<HTML>"), std::string::npos);
    Curl z = RunCurl({"-z", lastModified}, host_.Url("/a.htm"));
    EXPECT_EQ(z.code, "304");
    // The status answer carries no Content-Length.
    answer = Raw(host_.Port(), "GET /none.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 404 Not Found");
    // With no length given, the client knows the end of this body by the closing of the
    // connection.
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos);
}

TEST_F(StaticFiles, LargeFileKeepsItsBytes) {
    std::string big(5 * 1024 * 1024, '\0');
    uint32_t x = 12345;
    // Fills the file with bytes that look random but are the same on each run, so a block lost,
    // repeated or swapped changes the hash. Unsigned arithmetic wraps by definition; the top byte
    // is taken because the low bits of such a sequence repeat soon.
    for (char& c : big) c = char((x = x * 1103515245 + 12345) >> 24);
    std::string path = host_.Write("big.bin", big);
    qmtest::TempDir dir("qmbig");
    CommandResult r = RunCommand({"curl", "-s", "-o", dir.Str() + "/got", host_.Url("/big.bin")});
    ASSERT_EQ(r.status, 0);
    CommandResult want = RunCommand({"sha256sum", path});
    CommandResult got = RunCommand({"sha256sum", dir.Str() + "/got"});
    // sha256sum prints 64 hex digits and then the file name. The names differ, so only the digits
    // are compared.
    EXPECT_EQ(want.output.substr(0, 64), got.output.substr(0, 64));
}

TEST_F(StaticFiles, SecretsStayOutOfTheLog) {
    TakeLog(LogHTTP);
    // Each secret has its own text and its own way in: the cookie, the token header and four query
    // parameters. A failure then names the way that leaked.
    Curl r = RunCurl({"-H", "Cookie: Quillmere=SESSIONSECRET1", "-H", "X-QM-Token: TOKENSECRET2"},
                     host_.Url("/Quillmere.dll?view=login&password=PWSECRET3&passwd=PWSECRET4&QMToken=TOKENSECRET5"
                               "&ResetToken=RESETSECRET6"));
    EXPECT_EQ(r.code, "200");
    // Shows that the cookie did reach the page, so its absence from the log is not due to its
    // never having arrived.
    EXPECT_NE(r.body.find("cookie QUILLMERE=SESSIONSECRET1"), std::string::npos) << r.body;
    std::string log = TakeLogUntil(LogHTTP, "view=login");
    EXPECT_NE(log.find("view=login"), std::string::npos) << log;
    for (const char* secret :
         {"SESSIONSECRET1", "TOKENSECRET2", "PWSECRET3", "PWSECRET4", "TOKENSECRET5", "RESETSECRET6"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(StaticFiles, Uploads) {
    qmtest::TempDir dir("qmup");
    std::string binary;
    // As 7 is odd, char(i * 7) runs through all 256 byte values, among them NUL, CR and LF, which
    // a careless multipart reader could cut at.
    for (int i = 0; i < 70000; ++i) binary += char(i * 7);
    std::ofstream(dir.Str() + "/data.bin", std::ios::binary) << binary;
    std::ofstream(dir.Str() + "/empty.txt", std::ios::binary);
    Curl r =
        RunCurl({"-F", "upload=@" + dir.Str() + "/data.bin", "-F", "title=x"}, host_.Url("/Quillmere.dll?view=up"));
    ASSERT_EQ(r.code, "200");
    std::smatch m;
    // The page prints the result, the size and the path of the saved file. The file is read back
    // after the answer, so it must outlast the request.
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("upload=0 size=70000 path=(\\S+)"))) << r.body;
    std::ifstream in(m[1].str(), std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(saved.str(), binary);
    r = RunCurl({"-F", "upload=@" + dir.Str() + "/empty.txt"}, host_.Url("/Quillmere.dll?view=up"));
    // An empty file still counts as an upload, with result 0 and size 0. The field below has no
    // file name, and its -1 marks it as no upload.
    EXPECT_NE(r.body.find("upload=0 size=0"), std::string::npos) << r.body;
    r = RunCurl({"-F", "upload=plain"}, host_.Url("/Quillmere.dll?view=up"));
    EXPECT_NE(r.body.find("upload=-1"), std::string::npos) << r.body;
}

TEST(RequestLimits, EachGetsItsStatus) {
    // Atomic because the hook reads it on the server's threads while the test changes it. Being
    // static, it can be used in the lambda without a capture.
    static std::atomic<bool> capTen{false};
    HostSettings settings;
    settings.bodyCap = [](const HttpRequest&) { return capTen ? uint64_t(10) : CHTTPSocket::DefaultBodyCap(); };
    WebTestHost host(settings);
    host.Write("a.htm", "a");
    host.Start();
    std::string many;
    for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    std::string wide;
    // Aims at the total size: there are fewer lines than the 101 above and each is far shorter
    // than the 5000 characters refused for one line, yet together they make 72,800 bytes (10 lines
    // of 808 and 80 of 809).
    for (int i = 0; i < 90; ++i) wide += "X-W" + std::to_string(i) + ": " + std::string(800, 'w') + "\r\n";
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /" + std::string(5000, 'a') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414 URI Too Long"},
        {"GET /a.htm HTTP/1.0\r\nX-Long: " + std::string(5000, 'h') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {"GET /a.htm HTTP/1.0\r\n" + many + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
        {"GET /a.htm HTTP/1.0\r\n" + wide + "\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
        {"POST /a.htm HTTP/1.0\r\nContent-Length: 3221225472\r\n\r\n", "HTTP/1.0 413 Payload Too Large"},
        {"POST /a.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 411 Length Required"},
        // Answered at once, without waiting for the rest of the header.
        {"GARBAGE\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET a.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusLine(Raw(host.Port(), c.request)), c.status) << c.request.substr(0, 60);

    // Surplus body bytes are dropped.
    std::string answer =
        Raw(host.Port(),
            "POST /Quillmere.dll?view=f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n\r\na=1&b=2");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
    // Content-Length 3 covers "a=1" only, so the page must see A and no B. It prints the names in
    // capitals.
    EXPECT_NE(answer.find("form A=1\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("form B"), std::string::npos);
    // The body cap comes from the hook when one is set.
    capTen = true;
    // Eleven bytes, one more than the hook now allows. The file exists and the length is valid, so
    // the cap alone decides.
    answer = Raw(host.Port(), "POST /a.htm HTTP/1.0\r\nContent-Length: 11\r\n\r\n01234567890");
    capTen = false;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 413 Payload Too Large");
}

TEST(RequestLimits, SilentClientGetsRequestTimeout) {
    HostSettings settings;
    settings.requestTimeout = 1;
    WebTestHost host(settings);
    host.Start();
    // The request line is complete but the empty line that ends the header never comes, so the
    // server is left waiting until its one second is over.
    EXPECT_EQ(StatusLine(Raw(host.Port(), "GET / HTTP/1.0\r\n")), "HTTP/1.0 408 Request Timeout");
}

TEST(Listener, AddressesPortsAndUrl) {
    const std::string p1 = std::to_string(qmtest::UnusedLoopbackPort()),
                      p2 = std::to_string(qmtest::UnusedLoopbackPort());
    {
        HostSettings settings;
        settings.httpIPs = "127.0.0.5,127.0.0.6";
        // The 0 and the -3 are passed over without harm to the ports around them.
        settings.httpIn = p1 + ",0,-3," + p2;
        WebTestHost host(settings);
        host.Start();
        // Two addresses and two ports give four listeners, address by address and with the ports
        // in the order of the setting. The first of them also makes the URL checked next.
        const std::vector<std::string> expected = {"127.0.0.5:" + p1, "127.0.0.5:" + p2, "127.0.0.6:" + p1,
                                                   "127.0.0.6:" + p2};
        EXPECT_EQ(host.Server().Listener()->ListeningOn(), expected);
        EXPECT_EQ(qm::ReadRegistryString("URL").value_or(""), "http://127.0.0.5:" + p1);
        EXPECT_EQ(host.Server().WorkerCount(), 3u);
        // No index.htm was written, so 404 is the right answer; it proves that the last pair of
        // the list really serves.
        EXPECT_EQ(RunCurl({}, "http://127.0.0.6:" + p2 + "/").code, "404");
    }
    {
        HostSettings settings;
        settings.httpIn = "";
        settings.httpsIn = p1;
        settings.httpIPs = "";
        WebTestHost host(settings);
        host.Start();
        EXPECT_EQ(host.Server().Listener()->ListeningOn(), std::vector<std::string>{"0.0.0.0:" + p1});
        EXPECT_EQ(qm::ReadRegistryString("URL").value_or(""), "https://127.0.0.1:" + p1);
        // Without a certificate the HTTPS port serves plain HTTP, and says so once.
        EXPECT_NE(TakeLog(LogSystem).find("No server certificate"), std::string::npos);
        EXPECT_EQ(RunCurl({}, "http://127.0.0.1:" + p1 + "/").code, "404");
    }
    {
        // A port held by another listener fails alone.
        qm::UniqueFd holder = qm::CreateTcpSocket();
        ASSERT_EQ(qm::BindSocket(holder.get(), qmtest::LoopbackAddress(uint16_t(std::atoi(p1.c_str())))), 0);
        ASSERT_EQ(qm::ListenSocket(holder.get(), 5), 0);
        HostSettings settings;
        settings.httpIn = p1 + "," + p2;
        WebTestHost host(settings);
        // Takes away lines of the hosts before, so that the failure found below belongs to the
        // start that follows.
        TakeLog(LogSystem);
        host.Start();
        EXPECT_EQ(host.Server().Listener()->ListeningOn(), std::vector<std::string>{"127.0.0.1:" + p2});
        CStr bindFailed;
        bindFailed.FormatResource(1428, std::atoi(p1.c_str()), "127.0.0.1", "");
        // The line is built with an empty last argument and loses its final character, so only the
        // text before that, with port and address, has to match.
        EXPECT_NE(TakeLog(LogSystem).find(bindFailed.substr(0, bindFailed.size() - 1)), std::string::npos);
    }
}

// The page table is written at each start of the listener, before any
// worker serves, and dropped at the stop, after the last worker ended.
TEST(Listener, FillsThePageTableAtEachStart) {
    static int fills = 0;
    // The counter is static and would keep its value if the test were repeated in one process.
    fills = 0;
    HostSettings settings;
    settings.pageTable = [](PageRegistry& registry) {
        ++fills;
        PageDescriptor page;
        page.kind = kPageXslt;
        RegisterPage(registry, "one", page);
    };
    for (int start = 1; start <= 2; ++start) {
        WebTestHost host(settings);
        host.Start();
        EXPECT_EQ(fills, start);
        // One page after the second start as well: entries do not pile up.
        EXPECT_EQ(host.Pages().size(), 1u);
        host.Stop();
        EXPECT_TRUE(host.Pages().empty());
    }
}

TEST(Listener, AllowedClients) {
    struct Case {
        const char* peer;
        bool allowed;
    } cases[] = {{"192.168.1.77", true}, {"192.168.1.0", true}, {"192.168.2.1", false}, {"10.1.1.1", false}};
    ListEntryRecord row;
    row.IP = "192.168.1.0";
    row.Value = "255.255.255.0";
    ListEntryRecord bad;
    bad.IP = "not an address";
    bad.Value = "255.0.0.0";
    CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
    CSessionLog log;
    std::vector<AllowedClient> allowed = ParseAllowedClients({row, bad}, log);
    // The unreadable row is left out and named in the log; it neither allows anyone nor spoils the
    // row beside it.
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_NE(log.GetText().find("not an address"), std::string::npos);
    for (const Case& c : cases) {
        uint32_t peer = 0;
        ASSERT_TRUE(qm::ParseDottedAddress(c.peer, peer));
        EXPECT_EQ(IsClientAllowed(allowed, peer), c.allowed) << c.peer;
    }
    // An empty list means no restriction, so any address will do here.
    EXPECT_TRUE(IsClientAllowed({}, 12345));

    HostSettings settings;
    ListEntryRecord only;
    only.IP = "127.0.0.1";
    only.Value = "255.255.255.255";
    settings.allowed = {only};
    settings.httpIPs = "0.0.0.0";
    WebTestHost host(settings);
    host.Write("index.htm", "hi");
    host.Start();
    TakeLog(LogHTTP);
    Curl refused = RunCurl({"--interface", "127.0.0.2"}, host.Url("/"));
    // An empty reply, or a reset when the request was still unread.
    EXPECT_TRUE(refused.exit == 52 || refused.exit == 56) << refused.exit;
    CStr line;
    line.FormatResource(1176, "127.0.0.2");
    EXPECT_NE(TakeLog(LogHTTP).find(line), std::string::npos);
    EXPECT_EQ(RunCurl({"--interface", "127.0.0.1"}, host.Url("/")).code, "200");
}

TEST(Https, TlsVersionsAndCipherLog) {
    // Stands first, so that the certificate loaded next falls within its scope, and lasts until
    // the host is gone.
    qmtest::CertificateFolderScope certificates;
    CSettings sslTls;
    ASSERT_FALSE(qmtest::LoadSelfSignedServerCertificate(sslTls).empty());
    HostSettings settings;
    const int port = qmtest::UnusedLoopbackPort();
    settings.httpIn = "";
    settings.httpsIn = std::to_string(port);
    WebTestHost host(settings);
    host.Write("index.htm", "secure");
    host.Start();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    TakeLog(LogHTTP);
    // The two options set floor and ceiling, so nothing but TLS 1.2 can be agreed; -k accepts the
    // self-signed certificate.
    Curl v12 = RunCurl({"-k", "--tlsv1.2", "--tls-max", "1.2"}, url);
    EXPECT_EQ(v12.code, "200");
    EXPECT_EQ(v12.body, "secure");
    Curl v13 = RunCurl({"-k", "--tlsv1.3"}, url);
    EXPECT_EQ(v13.code, "200");
    // Suite names beginning with TLS_AES belong to TLS 1.3, so the wait ends with the line of the
    // second connection, not the first.
    std::string log = TakeLogUntil(LogHTTP, "TLS_AES");
    EXPECT_NE(log.find("HTTPS connection from 127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("TLS_AES"), std::string::npos) << log;

    // With -ign_eof the client goes on reading after its input has ended; otherwise it could leave
    // before the page arrives.
    CommandResult handshake =
        RunCommand({"openssl", "s_client", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2"},
                   "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(handshake.output.find("Cipher is"), std::string::npos) << handshake.output;
    // The check above would also match "Cipher is (NONE)", so the page's text is what proves a
    // working connection.
    EXPECT_NE(handshake.output.find("secure"), std::string::npos);
    // TLS 1.1 with the client's own floor lowered: the server refuses it.
    CommandResult old = RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_1",
                                    "-cipher", "DEFAULT@SECLEVEL=0"},
                                   "");
    EXPECT_NE(old.status, 0);
    EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << old.output;
}

} // namespace

namespace {

// Clients that leave at every step: no connection is touched after its
// deletion (the sanitizers watch), and the server goes on serving.
TEST(Connections, AcceptCloseChurn) {
    HostSettings settings;
    settings.pool = 4;
    WebTestHost host(settings);
    // Large enough that a client which leaves without reading is likely to be gone while the
    // answer is still being sent.
    host.Write("a.htm", std::string(100000, 'a'));
    host.Start();
    const qm::SocketAddress to = qmtest::LoopbackAddress(uint16_t(host.Port()));
    // Four moments to leave: before the first byte, inside the request line, after a complete GET,
    // and with 3 of 100 body bytes sent.
    const std::string requests[] = {"", "GET /a.htm", "GET /a.htm HTTP/1.0\r\n\r\n",
                                    "POST /Quillmere.dll HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc"};
    for (int i = 0; i < 400; ++i) {
        // Closed by its destructor at the end of each round, without reading an answer. The 400
        // rounds give each kind of request 100 turns.
        qm::UniqueFd client = qmtest::ConnectLoopback(to);
        ASSERT_TRUE(client);
        const std::string& request = requests[i % 4];
        int error = 0;
        if (!request.empty()) qm::SendBytes(client.get(), request.data(), request.size(), &error);
    }
    EXPECT_EQ(RunCurl({}, host.Url("/a.htm")).code, "200");
    host.Stop();
    // Stop must have ended every connection, also those whose client left halfway.
    EXPECT_EQ(host.Server().ConnectionCount(), 0u);
}

} // namespace

namespace {

// Port 4000 of every address: the test holds CTest's resource lock
// "port4000" (web/CMakeLists.txt); skipped where another program (a running
// gateway) holds the port.
TEST(ListenerDefaults, AllEmptyFallsBackTo4000) {
    // An empty string means that no other program has the port. GTEST_SKIP returns from the test,
    // so no host is built in that case.
    if (const std::string holder = qmtest::ForeignHolderOfPort(4000); !holder.empty())
        GTEST_SKIP() << "needs port 4000 of every address: " << holder;
    HostSettings settings;
    settings.httpIn = "";
    settings.httpsIn = "";
    settings.httpIPs = "";
    WebTestHost host(settings);
    host.Write("index.htm", "default");
    host.Start();
    // Nothing is asked of a program that took the port in the meantime.
    ASSERT_EQ(host.Server().Listener()->ListeningOn(), std::vector<std::string>{"0.0.0.0:4000"})
        << qmtest::ForeignHolderOfPort(4000);
    EXPECT_EQ(qm::ReadRegistryString("URL").value_or(""), "http://127.0.0.1:4000");
    EXPECT_EQ(RunCurl({}, "http://127.0.0.1:4000/").body, "default");
}

} // namespace
