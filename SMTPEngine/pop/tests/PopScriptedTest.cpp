// POP3 sessions against a scripted server, for the replies Dovecot never
// gives: no CAPA, no UIDL, refused RETR and STAT, no APOP time stamp, and
// LIST sizes that do not match the message.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"

#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// One connection: the greeting, then for each command line the canned reply
// of its first word (a list in the order of its uses; the last one repeats).
// A reply ending in kDrop is sent without it, and the server then drops the
// connection.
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
    static constexpr const char* kDrop = "<drop>";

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
                std::string reply = replies.empty() ? "-ERR unknown\r\n" : replies[std::min(use, replies.size() - 1)];
                const size_t drop = reply.find(kDrop);
                if (drop != std::string::npos) {
                    Send(fd, reply.substr(0, drop));
                    quit = true;
                    break;
                }
                Send(fd, reply);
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
        return RunAccount(account);
    }
    std::string RunAccount(const PopSourceRecord& account) {
        CPopThread thread(account, false, nullptr, &shutdown_);
        EXPECT_EQ(thread.Start(), 0);
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        std::string text;
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) text += entry.text;
        EXPECT_EQ(text.find("Scripted-Secret-9"), std::string::npos);
        return text;
    }
    // A stored account that deletes what it fetched.
    static PopSourceRecord Deleting(int port) {
        PopSourceRecord account = NewAccount(port, 0, "alice", "Scripted-Secret-9");
        account.leave_messages = 0;
        return account;
    }
    size_t Files(const std::string& extension) const {
        size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(inbound_))
            n += entry.is_regular_file() && entry.path().extension() == extension;
        return n;
    }
    int64_t Count(const std::string& sql) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute(sql);
        const int64_t n = st.Fetch() ? st.GetInt64(1) : 0;
        tr.Commit();
        return n;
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

// A mailbox of distinct messages for bob, as RETR answers them.
std::vector<std::string> Retrievals(const std::vector<std::string>& ids) {
    std::vector<std::string> replies;
    for (const std::string& id : ids)
        replies.push_back("+OK\r\nFrom: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\nMessage-ID: <" + id +
                          "@far.test>\r\n\r\nbody of " + id + "\r\n.\r\n");
    return replies;
}

ScriptedPop::Script Pipelining(const std::string& listing, std::vector<std::string> retrievals) {
    std::string uidls = "+OK\r\n", sizes = "+OK\r\n";
    std::istringstream numbers(listing);
    for (std::string n; numbers >> n;) {
        uidls += n + " u" + n + "\r\n";
        sizes += n + " 120\r\n";
    }
    return {{"CAPA", {"+OK\r\nPIPELINING\r\n.\r\n"}},
            {"USER", {"+OK\r\n"}},
            {"PASS", {"+OK\r\n"}},
            {"STAT", {"+OK 3 360\r\n"}},
            {"UIDL", {uidls + ".\r\n"}},
            {"LIST", {sizes + ".\r\n"}},
            {"RETR", std::move(retrievals)},
            {"DELE", {"+OK\r\n"}},
            {"QUIT", {"+OK\r\n"}}};
}

TEST_F(PopScriptedTest, MessagesReceivedWholeBeforeTheConnectionBreaksAreKeptAndDeletedNextTime) {
    std::vector<std::string> first = Retrievals({"one", "two"});
    first.push_back(std::string("+OK\r\nFrom: a@far.test\r\nTo: bob@pop.test\r\n") + ScriptedPop::kDrop);
    const PopSourceRecord account = Deleting(0);
    std::string commands, log;
    {
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2 3", first));
        PopSourceRecord here = account;
        here.port = int16_t(server.Port());
        log = RunAccount(here);
        commands = server.Commands();
    }
    // All three asked for at once; none deleted, since the session broke
    // before their group was stored.
    EXPECT_NE(commands.find("RETR 1\nRETR 2\nRETR 3\n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("DELE"), std::string::npos) << commands;
    EXPECT_EQ(Queued().size(), 2u) << log;
    EXPECT_EQ(Files(".ctl"), 2u) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl in ('u1', 'u2')"), 2);
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl = 'u3'"), 0);

    // The next session deletes the two it knows and fetches the third.
    {
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2 3", Retrievals({"three"})));
        PopSourceRecord here = account;
        here.port = int16_t(server.Port());
        log = RunAccount(here);
        commands = server.Commands();
    }
    EXPECT_NE(commands.find("DELE 1\nDELE 2\nRETR 3\nDELE 3\nQUIT\n"), std::string::npos) << commands;
    EXPECT_EQ(Queued().size(), 3u) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
}

TEST_F(PopScriptedTest, AGroupThatCannotBeStoredIsNeitherRecordedNorDeleted) {
    // Folders in the way of the first control files' names.
    for (const char* name : {"QM000000001.ctl", "QM000000002.ctl", "QM000000003.ctl"})
        fs::create_directories(inbound_ / name);
    std::string commands, log;
    {
        ScriptedPop server("+OK ready\r\n", Pipelining("1 2", Retrievals({"one", "two"})));
        log = RunAccount(Deleting(server.Port()));
        commands = server.Commands();
    }
    EXPECT_NE(commands.find("RETR 1\nRETR 2\nQUIT\n"), std::string::npos) << commands;
    // Each message's lines, then its failure.
    const size_t one = log.find("Retrieved by POP3: one@far.test"), two = log.find("Retrieved by POP3: two@far.test");
    const size_t firstFailure = log.find("Unable to create the message file");
    const size_t secondFailure = log.find("Unable to create the message file", firstFailure + 1);
    ASSERT_NE(secondFailure, std::string::npos) << log;
    EXPECT_LT(one, firstFailure) << log;
    EXPECT_LT(firstFailure, two) << log;
    EXPECT_LT(two, secondFailure) << log;
    EXPECT_TRUE(Queued().empty()) << log;
    EXPECT_EQ(Files(".LCK"), 0u) << log;
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), 0);
    EXPECT_EQ(Count("select count(*) from externalmailrcpts"), 0);
    size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(inbound_)) leftovers += entry.is_regular_file();
    EXPECT_LE(leftovers, 1u) << "only the counter file may stay";
}

} // namespace
