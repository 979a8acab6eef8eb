#pragma once
// One database shared by every test of a suite (creating one costs seconds),
// with an Attachments folder of its own and helpers for settings and rows.
#include "database/connection/MessagesSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/tests/GlobalSettingRow.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/schema/tests/ServerTest.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace dbtest {

class SharedMessageDb : public ServerTest {
protected:
    static void SetUpTestSuite() {
        if (!ServerConfigured()) return;
        inst_ = new TestInstallation("qmmsg");
        attachments_ = new qmtest::TempDir("qmatt");
        db_ = new CSmtpDB;
        opened_ = OpenDatabase(*db_);
        if (opened_) SetGlobal("Directories", "Attachments", attachments_->Str() + "/");
    }
    static void TearDownTestSuite() {
        if (db_) CloseDatabase(*db_);
        delete db_;
        delete attachments_;
        delete inst_;
        db_ = nullptr;
        attachments_ = nullptr;
        inst_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(opened_) << db_->LastError();
    }

    static CSmtpDB& Db() { return *db_; }
    static std::string AttachmentsDir() { return attachments_->Str() + "/"; }

    // Sets (or, with an empty value, removes) a global setting, and has the
    // store read its settings anew as a settings save does.
    static void SetGlobal(const std::string& section, const std::string& name, const std::string& value) {
        dbtest::WriteGlobalSettingRow(*db_->Handle(), section, name, value);
        RefreshMessageStoreSettings();
    }

    // First column of the first row of a query with one 64-bit parameter.
    static std::int64_t Int(const std::string& sql, std::int64_t param) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Prepare(sql);
        st.Set(1, param);
        st.Execute();
        return st.Fetch() ? st.GetInt64(1) : 0;
    }
    static std::int64_t Int(const std::string& sql, const std::string& param) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Prepare(sql);
        st.Set(1, param);
        st.Execute();
        return st.Fetch() ? st.GetInt64(1) : 0;
    }

    static std::int64_t AddUser(const std::string& mailbox) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Prepare("insert into users (isvalid,isenabled,mailbox) values (1,1,?) returning id");
        st.Set(1, mailbox);
        st.Execute();
        const std::int64_t id = st.GetInt64(1);
        tr.Commit();
        return id;
    }

    static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

    // A plain record of an accepted message for one recipient.
    static MessageRecord Accepted(const std::string& rcpt) {
        MessageRecord r;
        r.state = kMsgQueued;
        r.mailfrom = "Sender@Example.COM";
        r.fromuser = "Sender";
        r.fromdomain = "Example.COM";
        r.rcptto = rcpt;
        r.subject = "Hello";
        r.ip = "192.0.2.1";
        r.datetime = fb::Timestamp::NowUtc();
        return r;
    }

    static inline TestInstallation* inst_ = nullptr;
    static inline qmtest::TempDir* attachments_ = nullptr;
    static inline CSmtpDB* db_ = nullptr;
    static inline bool opened_ = false;
};

} // namespace dbtest
