// A worker whose database never opened: every data function answers with
// failure and names the missing connection instead of crashing, and a
// message waiting in the queue stays there.
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/messages/Transcripts.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

TEST(UnconnectedDbTest, DataFunctionsFailAndNameTheMissingConnection) {
    struct Case {
        const char* name;
        std::function<bool(CSmtpDB&)> call;
    };
    const Case cases[] = {
        {"ReadMessage",
         [](CSmtpDB& db) {
             MessageRecord r;
             return ReadMessage(r, db, 1);
         }},
        {"RemoveMessage", [](CSmtpDB& db) { return RemoveMessage(db, 1); }},
        {"SetMsgState", [](CSmtpDB& db) { return SetMsgState(db, 1, kMsgQueued); }},
        {"GetNextMsg",
         [](CSmtpDB& db) {
             MessageRecord r;
             return GetNextMsg(r, db, "R:example.org");
         }},
        {"InsertDestIP", [](CSmtpDB& db) { return InsertDestIP(db, "R:example.org", "192.0.2.1", 1); }},
        {"ReadDestIPResult",
         [](CSmtpDB& db) {
             std::int16_t result = 0;
             return ReadDestIPResult("R:example.org", db, "192.0.2.1", result);
         }},
        {"ReadMsgBody",
         [](CSmtpDB& db) {
             std::string text;
             return ReadMsgBody(text, db, 1);
         }},
        {"ReadAttachmentNames",
         [](CSmtpDB& db) {
             std::vector<std::string> names;
             return ReadAttachmentNames(db, 1, names);
         }},
        {"RemoveMsgBody", [](CSmtpDB& db) { return RemoveMsgBody(db, 1); }},
        {"ReadMessageLog",
         [](CSmtpDB& db) {
             MessageLogText text;
             return ReadMessageLog(db, 1, text);
         }},
        {"ReleaseFromQuarantine", [](CSmtpDB& db) { return ReleaseFromQuarantine(db, 1); }},
        {"DeleteAllFromUserQuarantine", [](CSmtpDB& db) { return DeleteAllFromUserQuarantine(db, 1, "key"); }},
        {"InsertQuarantineReport",
         [](CSmtpDB& db) {
             std::string key;
             return InsertQuarantineReport(db, key, 1);
         }},
        {"ReadUser",
         [](CSmtpDB& db) {
             UserRecord r;
             return ReadUser(db, r, 1);
         }},
        {"DeleteAlias", [](CSmtpDB& db) { return DeleteAlias(db, "info", 1); }},
        {"IsGlobalMailServer", [](CSmtpDB& db) { return IsGlobalMailServer(db, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSmtpDB db;
        EXPECT_FALSE(c.call(db));
        EXPECT_NE(db.LastError().find("no database connection"), std::string::npos) << db.LastError();
    }
}

TEST(UnconnectedDbTest, AMessageThatCannotBeStoredStaysInTheQueue) {
    qmtest::TempDir queue("qmqueue");
    const auto file = queue.WriteFile("QM000000001.MSG", "Subject: kept\r\n\r\nbody\r\n");
    CSmtpDB db;
    MessageRecord r;
    r.rcptto = "user@example.org";
    r.state = kMsgQueued;
    r.messageFile = file.string();
    EXPECT_FALSE(WriteMessage(r, db, true, false));
    EXPECT_EQ(qmtest::ReadFile(file.string()), "Subject: kept\r\n\r\nbody\r\n");
}
