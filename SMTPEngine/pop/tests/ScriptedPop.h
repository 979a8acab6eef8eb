#pragma once
// A scripted POP3 server on loopback, for the replies Dovecot never gives,
// and the tests' sessions against it.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string commands_;
};

// A mailbox of these messages (UIDL, RETR reply), numbered from 1; PIPELINING
// offered when asked.
inline ScriptedPop::Script Mailbox(const std::vector<std::pair<std::string, std::string>>& messages, bool pipelining) {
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
        sizes += std::to_string(n) + " 100\r\n";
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

// The numbers the server was asked to delete.
inline std::set<int> Deleted(const std::string& commands) {
    std::set<int> numbers;
    std::istringstream lines(commands);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("DELE ")) numbers.insert(std::stoi(line.substr(5)));
    return numbers;
}

// A server's mailbox across sessions: what a session deleted is gone from
// the next once it ended with QUIT.
struct ServerMailbox {
    struct Message {
        std::string uidl;
        std::string reply; // to RETR
    };
    std::vector<Message> messages;

    ScriptedPop::Script Script(bool pipelining) const {
        std::vector<std::pair<std::string, std::string>> replies;
        for (const Message& message : messages) replies.emplace_back(message.uidl, message.reply);
        return Mailbox(replies, pipelining);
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
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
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
    // One session of a deleting account against the script: the commands
    // the server heard, and the session's log.
    std::pair<std::string, std::string> Session(ScriptedPop::Script script) {
        std::filesystem::remove_all(inbound_);
        std::filesystem::create_directories(inbound_);
        Execute("delete from externalmailrcpts");
        Execute("delete from externalmailUIDLs");
        PopSourceRecord account = Deleting(0);
        ScriptedPop server("+OK ready\r\n", std::move(script));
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
