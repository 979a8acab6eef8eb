#pragma once
// What the delivery tests share: a database with queued rows, send sessions
// run on real send threads, and real SMTP peers on loopback (smtp-sink of
// postfix, and the Python peers of tests/peers). smtp-sink listens on port 25
// of a 127.x.y.z address of this process's own, so parallel tests never meet.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/SendThread.h"
#include "SMTPEngine/delivery/tests/SuiteDatabase.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/LogQueue.h"
#include "platform/Dns.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "services/SystemMessage.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackBlock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace deliverytest {

namespace fs = std::filesystem;

inline std::string PeerScript() { return std::string(QM_SOURCE_DIR) + "/SMTPEngine/tests/peers/delivery_peer.py"; }

// 127.a.b.n in the process's own block: addresses no other test process
// uses while this one runs.
inline std::string OwnAddress(int n) { return qmtest::OwnLoopbackAddress(n); }

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Every Outbound line the sessions queued for the log files so far.
inline std::string TakeOutboundLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry))
        if (entry.logType == CSmtpSocket::kLogTypeOutbound) all += entry.text;
    return all;
}

// A self-signed certificate and its key for a TLS peer, written by openssl;
// false when openssl could not make them.
inline bool MakePeerCertificate(const std::string& cert, const std::string& key) {
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=peer.test -keyout " + key +
                                " -out " + cert + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// smtp-sink on address:25, dumping every message into a folder of its own.
class Sink {
public:
    Sink(const std::string& address, const std::vector<std::string>& options, int port = 25)
        : address_(address), port_(port) {
        dumps_ = fs::temp_directory_path() /
                 ("qmsink-" + std::to_string(::getpid()) + "-" + address + "-" + std::to_string(port));
        fs::remove_all(dumps_);
        fs::create_directories(dumps_);
        fs::permissions(dumps_, fs::perms::all);
        std::vector<std::string> argv = {"smtp-sink", "-u", "nobody", "-d", (dumps_ / "m.").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(address + ":" + std::to_string(port));
        argv.push_back("100");
        // smtp-sink says nothing when it listens: it is ready once it holds
        // the port, and a port held by another program (a gateway on every
        // address of port 25) fails the test before anything is sent there.
        ready_ = process_.Start(argv) && process_.WaitForListener(address, port);
    }
    ~Sink() { fs::remove_all(dumps_); }
    bool Ready() const { return ready_; }
    std::string Output() const { return process_.Output(); }

    // The messages received, each as its content without smtp-sink's own
    // header lines, in LF form.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dumps_)) {
            std::string text = ReadFile(entry.path());
            // smtp-sink's "Received:" header is its last line of three.
            size_t at = text.find("\nReceived: ");
            for (int i = 0; i < 3 && at != std::string::npos; ++i) at = text.find('\n', at + 1);
            text = at == std::string::npos ? text : text.substr(at + 1);
            // It ends the dump with an empty line of its own.
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out.push_back(text);
        }
        return out;
    }

private:
    std::string address_;
    int port_;
    fs::path dumps_;
    qmtest::ChildProcess process_;
    bool ready_ = false;
};

// A Python peer of tests/peers; its port once it said "READY" and holds it.
class PythonPeer {
public:
    explicit PythonPeer(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"/usr/bin/python3", PeerScript()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (!process_.Start(argv) || !process_.WaitForOutput("READY ")) return;
        const int port = std::atoi(process_.Output().c_str() + process_.Output().find("READY ") + 6);
        if (process_.WaitForListener("127.0.0.1", port)) port_ = port;
    }
    int Port() const { return port_; }
    const std::string& Output() const { return process_.Output(); }
    int Count(const std::string& text) const { return process_.Count(text); }
    // Reads what the peer printed up to the line holding `text`.
    bool WaitFor(const std::string& text) { return process_.WaitForOutput(text, std::chrono::seconds(30)); }
    // The same until the text stands `count` times.
    bool WaitForCount(const std::string& text, int count) {
        return process_.WaitForOutputCount(text, count, std::chrono::seconds(30));
    }

private:
    qmtest::ChildProcess process_;
    int port_ = 0;
};

class DeliveryTest : public enginetest::SuiteDatabase {
protected:
    static void SetUpTestSuite() {
        OpenSuiteDatabase("qmsend");
        if (!install_) return;
        temp_ = fs::temp_directory_path() / ("qmsend-temp-" + std::to_string(::getpid()));
        fs::create_directories(temp_);
        qm::SetTempFolder(temp_.string() + "/");
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates/", "");
    }
    static void TearDownTestSuite() {
        CloseSuiteDatabase();
        fs::remove_all(temp_);
    }
    void SetUp() override {
        SuiteDatabase::SetUp();
        if (!Ready()) return;
        for (const char* table : {"messages", "destinationips", "mailservers", "domainmailservers", "bandwidth"})
            Execute(std::string("delete from ") + table);
        Setting("RemoteDelivery", "FirstHourPeriod", "5");
        Setting("RemoteDelivery", "RetryPeriod", "240");
        Setting("RemoteDelivery", "FailDays", "5");
        Setting("RemoteDelivery", "UseSmartHost", "NO");
        Setting("SSLTLS", "SendWithSTARTTLS", "NO");
        Setting("Domain", "HeloDomainName", "gateway.test");
        Setting("Special", "ESMTPAllowed", "YES");
        Setting("Timeouts", "Connect", "30");
        Setting("Timeouts", "Protocol", "60");
        qm::SetDnsServer("", 0);
    }
    void TearDown() override { qm::SetDnsServer("", 0); }

    static void Setting(const char* section, const char* name, const std::string& value) {
        GlobalSettings(section).SetString(name, value);
        GlobalSettings(section).MergeChanges();
    }
    // A queued row (state 2, due now) whose stored body is `body`.
    static int64_t AddMessage(const std::string& key, const std::string& rcpt, const std::string& body,
                              const std::string& from = "sender@origin.test", int ageMinutes = 0) {
        const std::string file = qm::MakeTempFileName();
        std::ofstream(file, std::ios::binary) << body;
        MessageRecord record;
        record.state = kMsgQueued;
        record.destination = key;
        record.rcptto = rcpt;
        record.mailfrom = from;
        record.messageFile = file;
        record.filesize = int64_t(body.size());
        record.datetime = fb::Timestamp::FromUnixTime(int64_t(std::time(nullptr)) - int64_t(ageMinutes) * 60);
        EXPECT_TRUE(WriteMessage(record, *db_, true, false)) << db_->LastError();
        return record.id;
    }
    static int64_t AddServer(int64_t domainId, const std::string& host, int port, bool auth = false,
                             const std::string& logon = "", const std::string& password = "") {
        MailServerRecord server;
        server.Name = host;
        server.Server = host;
        server.smtpport = int16_t(port);
        server.requireauth = auth ? 1 : 0;
        server.AuthLogon = logon;
        server.AuthPassword = password;
        int64_t id = 0;
        EXPECT_TRUE(WriteMailServer(*db_, server, id)) << db_->LastError();
        EXPECT_TRUE(AddDomainForMailServer(*db_, domainId, id)) << db_->LastError();
        return id;
    }
    // A committed new retry time of the row.
    static void SetRetryAt(int64_t id, int64_t retryAt) {
        EXPECT_TRUE(ExecuteCommitted(*db_, "update messages set retryat=? where id=?", retryAt, id))
            << db_->LastError();
    }
    static MessageRecord Row(int64_t id) {
        MessageRecord record;
        EXPECT_TRUE(ReadMessage(record, *db_, id));
        return record;
    }
    static int State(int64_t id) { return Row(id).state; }
    static std::string Transcript(int64_t id) {
        MessageRecord record = Row(id);
        MessageLogText text;
        if (record.outlogid == 0 || !ReadMessageLog(*db_, record.outlogid, text)) return {};
        return text.text;
    }
    static int DestIpRows(int result) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select count(*) from destinationips where result=" + std::to_string(result));
        int n = st.Fetch() ? int(st.GetInt64(1)) : 0;
        tr.Commit();
        return n;
    }

    // Runs one send session for the key to its end; answers the keys it
    // gave back.
    std::vector<std::string> RunSession(const std::string& key) {
        std::vector<std::string> released;
        std::mutex lock;
        CSendThread thread(key, &shutdown_, messages_, dueMessages_);
        thread.SetKeyRelease([&](const std::string& k) {
            std::lock_guard<std::mutex> guard(lock);
            released.push_back(k);
        });
        EXPECT_EQ(thread.Start(), 0);
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 120000), 0u) << "the session did not end";
        return released;
    }

    static inline fs::path temp_;
    qm::Event shutdown_{qm::EventReset::Manual, false};
    // The sessions' notices: no template renders, so none is queued.
    const CSystemMessageQueue messages_{nullptr};
    DueMessageHandout dueMessages_;
};

} // namespace deliverytest
