// POP3 sessions against a scripted server, for the replies Dovecot never
// gives: no CAPA, no UIDL, refused RETR and STAT, no APOP time stamp, and
// LIST sizes that do not match the message.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"

#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;

// One connection: the greeting, then for each command line the canned reply
// of its first word (a list in the order of its uses; the last one repeats).
class ScriptedPop {
public:
    using Script = std::map<std::string, std::vector<std::string>>;

    ScriptedPop(std::string greeting, Script script) : greeting_(std::move(greeting)), script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 1);
        socklen_t length = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedPop() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    // The commands received, one per line; complete once the session ended.
    std::string Commands() {
        std::lock_guard<std::mutex> guard(lock_);
        return commands_;
    }

private:
    void Serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        Send(fd, greeting_);
        std::string buffer;
        std::map<std::string, size_t> uses;
        char chunk[512];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
            size_t end;
            bool quit = false;
            while ((end = buffer.find("\r\n")) != std::string::npos) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    commands_ += line + "\n";
                }
                const std::string word = line.substr(0, line.find(' '));
                const auto& replies = script_[word];
                const size_t use = uses[word]++;
                Send(fd, replies.empty() ? "-ERR unknown\r\n" : replies[std::min(use, replies.size() - 1)]);
                if (word == "QUIT") quit = true;
            }
            if (quit) break;
        }
        ::close(fd);
    }
    static void Send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    std::string greeting_;
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string commands_;
};

const std::string kMessage = "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\n\r\n..dotted\r\nend\r\n.\r\n";

class PopScriptedTest : public poptest::PopDbTest {
protected:
    std::string Run(int port, int16_t apop = 0) {
        PopSourceRecord account;
        account.domainid = domainId_;
        account.id = 1; // never written: the row's absence only fails the lastcheck write
        account.Name = "scripted";
        account.Host = "127.0.0.1";
        account.port = int16_t(port);
        account.ssl = 0;
        account.apop = apop;
        account.timeout = 30;
        account.AuthLogon = "alice";
        account.AuthPassword = "Scripted-Secret-9";
        CPopThread thread(account, false, nullptr, &shutdown_);
        EXPECT_EQ(thread.Start(), 0);
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        std::string text;
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) text += entry.text;
        EXPECT_EQ(text.find("Scripted-Secret-9"), std::string::npos);
        return text;
    }
    std::vector<std::string> Queued() const {
        std::vector<std::string> bodies;
        for (const auto& entry : fs::recursive_directory_iterator(inbound_))
            if (entry.path().extension() == ".MSG") {
                std::ifstream file(entry.path(), std::ios::binary);
                bodies.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            }
        return bodies;
    }
};

const std::string kUnstuffed = "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\n\r\n.dotted\r\nend\r\n";

TEST_F(PopScriptedTest, ServerReplies) {
    struct Case {
        const char* name;
        std::string greeting;
        ScriptedPop::Script script;
        int16_t apop;
        const char* commands; // what the server must have heard, in order
        size_t queued;
    } cases[] = {
        {"no CAPA, no UIDL: retrieved then deleted",
         "+OK ready\r\n",
         {{"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 60\r\n"}},
          {"UIDL", {"-ERR no\r\n"}},
          {"LIST", {"+OK\r\n1 60\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"DELE", {"+OK\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "CAPA\nUSER alice\nPASS Scripted-Secret-9\nSTAT\nUIDL\nLIST\nRETR 1\nDELE 1\nQUIT\n",
         1},
        {"STAT refused: QUIT at once",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"-ERR busy\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "CAPA\nUSER alice\nPASS Scripted-Secret-9\nSTAT\nQUIT\n",
         0},
        {"RETR refused: put back once",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 2 120\r\n"}},
          {"UIDL", {"+OK\r\n1 u1\r\n2 u2\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 60\r\n2 60\r\n.\r\n"}},
          {"RETR", {"-ERR locked\r\n", "+OK\r\n" + kMessage, "-ERR locked\r\n"}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nRETR 2\nRETR 1\nQUIT\n",
         1},
        {"APOP required without a time stamp",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}}, {"QUIT", {"+OK\r\n"}}},
         1,
         "CAPA\nQUIT\n",
         0},
        {"listed size larger than sent",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 6000\r\n"}},
          {"UIDL", {"+OK\r\n1 big\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 6000\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nQUIT\n",
         1},
        {"listed size smaller than sent",
         "+OK ready\r\n",
         {{"CAPA", {"+OK\r\n.\r\n"}},
          {"USER", {"+OK\r\n"}},
          {"PASS", {"+OK\r\n"}},
          {"STAT", {"+OK 1 3\r\n"}},
          {"UIDL", {"+OK\r\n1 small\r\n.\r\n"}},
          {"LIST", {"+OK\r\n1 3\r\n.\r\n"}},
          {"RETR", {"+OK\r\n" + kMessage}},
          {"QUIT", {"+OK\r\n"}}},
         0,
         "RETR 1\nQUIT\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(inbound_);
        fs::create_directories(inbound_);
        Execute("delete from externalmailrcpts");
        std::string commands;
        std::string log;
        {
            ScriptedPop server(c.greeting, c.script);
            log = Run(server.Port(), c.apop);
            commands = server.Commands();
        }
        EXPECT_NE(commands.find(c.commands), std::string::npos) << commands << log;
        EXPECT_EQ(commands.find("Scripted-Secret-9"), c.apop ? std::string::npos : commands.find("Scripted-Secret-9"));
        const auto bodies = Queued();
        ASSERT_EQ(bodies.size(), c.queued) << log;
        for (const std::string& body : bodies) EXPECT_EQ(body, kUnstuffed);
    }
}

} // namespace
