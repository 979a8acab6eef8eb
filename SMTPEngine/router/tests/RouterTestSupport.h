#pragma once
// A router on a fresh database with its own Inbound and Temp folders, and a
// way to write queued messages and read the stored rows back.
#include "database/connection/GlobalSettings.h"
#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/MessagesSettings.h"
#include "database/messages/MessageBodies.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/config/LanguageStrings.h"
#include "services/Services.h"
#include "services/SystemMessage.h"
#include "testsupport/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace routertest {

// What a router under test takes of a program: the project's texts and a
// system-message queue, by default one that renders no template.
inline Services RouterServices(const CSystemMessageQueue& messages) {
    Services made;
    made.texts = &CLanguageStrings::Instance();
    made.systemMessages = &messages;
    return made;
}
inline Services& RouterServices() {
    static const CSystemMessageQueue unrendered(nullptr);
    static Services services = RouterServices(unrendered);
    return services;
}

// Records the redirect copies and failure notices the router would send,
// in place of sending them.
class RecordingRouter : public CRouterThread {
public:
    RecordingRouter() : CRouterThread(nullptr, nullptr, RouterServices()) {}
    std::vector<std::string> redirects;
    std::vector<std::string> failureNotices;

protected:
    bool SendRedirectCopy(const std::string& address, const MessageRecord&) override {
        redirects.push_back(address);
        return true;
    }
    void SendPermFailureDSN(const MessageRecord&, const std::string& transcript, const std::string&) override {
        failureNotices.push_back(transcript);
    }
};

inline void SetGlobal(const char* section, const char* name, const std::string& value) {
    auto& settings = GlobalSettings(section);
    settings.SetString(name, value);
    settings.MergeChanges();
}

class RouterDbTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(Inbound());
        std::filesystem::create_directories(Temp());
        SetGlobal("Directories", "Inbound", Inbound());
        SetGlobal("Directories", "Temp", Temp());
        SetGlobal("Directories", "Attachments", folder_.Str() + "/att/");
        SetGlobal("Special", "MaxHopCount", "0");
        SetGlobal("Domain", "HeloDomainName", "gw.example.test");
        RefreshMessageStoreSettings();
        router_.UseDatabase(&db_);
    }

    std::string Inbound() const { return folder_.Str() + "/in/"; }
    std::string Temp() const { return folder_.Str() + "/temp/"; }

    // Writes message and control file; answers the message path.
    std::string Queue(const std::string& name, const std::string& message, const std::string& control) {
        std::string path = Inbound() + name + ".msg";
        std::ofstream(path, std::ios::binary) << message;
        std::ofstream(Inbound() + name + ".ctl", std::ios::binary) << control;
        return path;
    }

    // The stored rows as "rcpt|state|quarant|held|subject|size>0|mailfrom", by rcpt.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute(
            "select rcptto, state, quarant, retryat, subject, filesize, mailfrom from messages order by rcptto, id");
        while (st.Fetch())
            rows.push_back(st.GetString(1) + "|" + std::to_string(st.GetInt64(2)) + "|" +
                           std::to_string(st.GetInt64(3)) + "|" + (st.GetInt64(4) > 0 ? "held" : "-") + "|" +
                           st.GetString(5) + "|" + (st.GetInt64(6) > 0 ? "body" : "nobody") + "|" + st.GetString(7));
        return rows;
    }

    // The stored body of the recipient's row, or of the newest row.
    std::string StoredBody(const std::string& rcpt = std::string()) {
        int64_t bodyId = 0;
        {
            fb::Transaction tr(Db());
            tr.Start();
            fb::Statement st(Db(), tr);
            if (rcpt.empty()) {
                st.Execute("select first 1 msgbodyid from messages order by id desc");
            } else {
                st.Prepare("select msgbodyid from messages where rcptto=?");
                st.Set(1, rcpt);
                st.Execute();
            }
            if (st.Fetch()) bodyId = st.GetInt64(1);
        }
        std::string body;
        if (bodyId != 0) ReadMsgBody(body, db_, bodyId);
        return body;
    }

    qmtest::TempDir folder_{"qmrouter"};
    RecordingRouter router_;
};

// "[Parameters]" with the lines, then one "[RCPTn]" section per entry.
inline std::string Control(const std::string& parameters, const std::vector<std::string>& recipients) {
    std::string text = "[Parameters]\r\n" + parameters;
    for (size_t i = 0; i < recipients.size(); ++i) text += "[RCPT" + std::to_string(i) + "]\r\n" + recipients[i];
    return text;
}

inline const char kSimpleMessage[] = "From: a@remote.test\r\nTo: b@local.test\r\nSubject: Hello\r\n\r\nBody line\r\n";

} // namespace routertest
