#pragma once
// A scripted POP3 server on loopback, for the replies Dovecot never gives,
// and the tests' sessions against it.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "platform/ThreadMessages.h"
#include "platform/Tick.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace poptest {

// One connection: the greeting, then for each command line the canned reply
// of the whole line ("RETR 2") or else of its first word (a list in the
// order of its uses; the last one repeats).
// A reply ending in kDrop is sent without it, and the server then drops the
// connection. One ending in kStall is sent without it, and the server then
// answers nothing more: once the client has sent a command after it, so that
// it has read what came before, whileStalled is called every 50 ms until the
// client closes.
class ScriptedPop {
public:
    using Script = std::map<std::string, std::vector<std::string>>;

    ScriptedPop(std::string greeting, Script script, std::function<void()> whileStalled = {})
        : greeting_(std::move(greeting)), script_(std::move(script)), whileStalled_(std::move(whileStalled)) {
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
    static constexpr const char* kStall = "<stall>";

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
        bool stalled = false, heardSinceStall = false;
        for (;;) {
            if (stalled) {
                if (heardSinceStall && whileStalled_) whileStalled_();
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 50) == 0) continue;
            }
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            heardSinceStall = stalled;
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
                if (stalled) continue;
                const std::string key = script_.count(line) ? line : line.substr(0, line.find(' '));
                const auto& replies = script_[key];
                const size_t use = uses[key]++;
                std::string reply = replies.empty() ? "-ERR unknown\r\n" : replies[std::min(use, replies.size() - 1)];
                const size_t drop = reply.find(kDrop);
                if (drop != std::string::npos) {
                    Send(fd, reply.substr(0, drop));
                    quit = true;
                    break;
                }
                const size_t stall = reply.find(kStall);
                if (stall != std::string::npos) {
                    Send(fd, reply.substr(0, stall));
                    stalled = true;
                    continue;
                }
                Send(fd, reply);
                if (key == "QUIT") quit = true;
            }
            if (quit) break;
        }
        ::close(fd);
    }
    static void Send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    std::string greeting_;
    Script script_;
    std::function<void()> whileStalled_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string commands_;
};

// The size a server lists for the message that a RETR reply carries: the
// reply without its status line, its end line and the dots added at line
// starts; a reply cut by kDrop or kStall counts up to there.
inline size_t ListedSize(std::string reply) {
    for (const char* marker : {ScriptedPop::kDrop, ScriptedPop::kStall}) reply = reply.substr(0, reply.find(marker));
    reply.erase(0, reply.find("\r\n") + 2);
    if (reply.ends_with("\r\n.\r\n")) reply.erase(reply.size() - 3);
    size_t added = reply.starts_with("..");
    for (size_t at = reply.find("\r\n.."); at != std::string::npos; at = reply.find("\r\n..", at + 2)) ++added;
    return reply.size() - added;
}

// A mailbox of these messages (UIDL, RETR reply), numbered from 1, each
// listed with the size given or else the size its reply carries; PIPELINING
// offered when asked.
inline ScriptedPop::Script Mailbox(const std::vector<std::pair<std::string, std::string>>& messages, bool pipelining,
                                   const std::vector<size_t>& listedSizes = {}) {
    const std::string count = std::to_string(messages.size());
    std::string uidls = "+OK\r\n", sizes = "+OK\r\n";
    ScriptedPop::Script script{{"CAPA", {pipelining ? "+OK\r\nPIPELINING\r\n.\r\n" : "+OK\r\n.\r\n"}},
                               {"USER", {"+OK\r\n"}},
                               {"PASS", {"+OK\r\n"}},
                               {"STAT", {"+OK " + count + " 100\r\n"}},
                               {"DELE", {"+OK\r\n"}},
                               {"NOOP", {"+OK\r\n"}},
                               {"QUIT", {"+OK\r\n"}}};
    for (size_t n = 1; n <= messages.size(); ++n) {
        uidls += std::to_string(n) + " " + messages[n - 1].first + "\r\n";
        const size_t size = n <= listedSizes.size() ? listedSizes[n - 1] : ListedSize(messages[n - 1].second);
        sizes += std::to_string(n) + " " + std::to_string(size) + "\r\n";
        script["RETR " + std::to_string(n)] = {messages[n - 1].second};
    }
    script["UIDL"] = {uidls + ".\r\n"};
    script["LIST"] = {sizes + ".\r\n"};
    return script;
}

// A mailbox of these RETR replies, each with the UIDL "u" and its number.
inline ScriptedPop::Script Mailbox(const std::vector<std::string>& retrievals, bool pipelining) {
    std::vector<std::pair<std::string, std::string>> messages;
    for (size_t n = 1; n <= retrievals.size(); ++n) messages.emplace_back("u" + std::to_string(n), retrievals[n - 1]);
    return Mailbox(messages, pipelining);
}

// How often part occurs in text.
inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The numbers marked for deletion when the session ended: RSET unmarks
// those before it. Only QUIT deletes them.
inline std::set<int> Deleted(const std::string& commands) {
    std::set<int> numbers;
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("DELE ")) numbers.insert(std::stoi(line.substr(5)));
        if (line == "RSET") numbers.clear();
    }
    return numbers;
}

// A server's mailbox across sessions: what a session deleted is gone from
// the next once it ended with QUIT.
struct ServerMailbox {
    struct Message {
        std::string uidl;
        std::string reply; // to RETR
        size_t listed = 0; // 0: the size the reply carries
    };
    std::vector<Message> messages;

    ScriptedPop::Script Script(bool pipelining) const {
        std::vector<std::pair<std::string, std::string>> replies;
        std::vector<size_t> sizes;
        for (const Message& message : messages) {
            replies.emplace_back(message.uidl, message.reply);
            sizes.push_back(message.listed ? message.listed : ListedSize(message.reply));
        }
        return Mailbox(replies, pipelining, sizes);
    }
    void EndSession(const std::string& commands) {
        if (!commands.ends_with("QUIT\n")) return;
        const std::set<int> deleted = Deleted(commands);
        std::vector<Message> left;
        for (size_t n = 1; n <= messages.size(); ++n)
            if (!deleted.count(int(n))) left.push_back(messages[n - 1]);
        messages.swap(left);
    }
    std::vector<std::string> Uidls() const {
        std::vector<std::string> uidls;
        for (const Message& message : messages) uidls.push_back(message.uidl);
        return uidls;
    }
};

// Sessions of one account against a ScriptedPop, and what they left in the
// Inbound folder and the database.
class ScriptedPopTest : public PopDbTest {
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
    // The session's log; the System log's lines of it go to systemLog_ too.
    std::string RunAccount(const PopSourceRecord& account) {
        CPopThread thread(account, false, nullptr, &shutdown_);
        EXPECT_EQ(thread.Start(), 0);
        {
            std::lock_guard<std::mutex> guard(clockLock_);
            popThread_ = thread.ThreadId();
        }
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        {
            std::lock_guard<std::mutex> guard(clockLock_);
            popThread_ = 0;
            tickOffset_ = 0;
            qm::SetTickOffsetForTesting(0);
        }
        std::string text;
        systemLog_.clear();
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) {
            text += entry.text;
            if (entry.logType == LogSystem) systemLog_ += entry.text;
        }
        EXPECT_EQ(text.find("Scripted-Secret-9"), std::string::npos);
        return text;
    }
    // A stored account that deletes what it fetched.
    static PopSourceRecord Deleting(int port) {
        PopSourceRecord account = NewAccount(port, 0, "alice", "Scripted-Secret-9");
        account.leave_messages = 0;
        return account;
    }
    // For a stalled server: the running session's idle clock moves on past
    // its time-out, and its thread wakes up to see it.
    std::function<void()> ClockMover() {
        return [this] {
            std::lock_guard<std::mutex> guard(clockLock_);
            if (popThread_ == 0) return;
            tickOffset_ += 45000;
            qm::SetTickOffsetForTesting(tickOffset_);
            qm::PostThreadMessage(popThread_, qm::WM_USER);
        };
    }
    std::mutex clockLock_;
    uint32_t popThread_ = 0; // the session's, while one runs
    uint32_t tickOffset_ = 0;

    // A table's next case starts with nothing queued and no recipient or
    // UIDL recorded.
    void StartFresh() {
        std::filesystem::remove_all(inbound_);
        std::filesystem::create_directories(inbound_);
        Execute("delete from externalmailrcpts");
        Execute("delete from externalmailUIDLs");
    }
    // One session of the account against the mailbox, which then loses what
    // the session deleted: the commands the server heard, and the log.
    std::pair<std::string, std::string> MailboxSession(ServerMailbox& mailbox, PopSourceRecord& account,
                                                       bool pipelining) {
        ScriptedPop server("+OK ready\r\n", mailbox.Script(pipelining), ClockMover());
        account.port = int16_t(server.Port());
        std::string log = RunAccount(account);
        const std::string commands = server.Commands();
        mailbox.EndSession(commands);
        return {commands, std::move(log)};
    }
    // One session of a deleting account against the script: the commands
    // the server heard, and the session's log.
    std::pair<std::string, std::string> Session(ScriptedPop::Script script) {
        StartFresh();
        PopSourceRecord account = Deleting(0);
        ScriptedPop server("+OK ready\r\n", std::move(script), ClockMover());
        account.port = int16_t(server.Port());
        std::string log = RunAccount(account);
        return {server.Commands(), std::move(log)};
    }
    size_t Files(const std::string& extension) const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(inbound_))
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
    std::string systemLog_;

    std::vector<std::string> Queued() const {
        std::vector<std::string> bodies;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(inbound_))
            if (entry.path().extension() == ".MSG") {
                std::ifstream file(entry.path(), std::ios::binary);
                bodies.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            }
        return bodies;
    }
};

} // namespace poptest
