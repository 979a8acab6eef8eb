#pragma once
// What the verification and log-on tests share: domains, users and
// verification sources in the shared test database, settings changed for
// one test, and a log-on request of the tests' own.
#include "database/connection/DbUtilities.h"
#include "testsupport/StoredForm.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/LogQueue.h"
#include "foundation/log/SessionLog.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/UserVerify.h"
#include "testsupport/ProjectTexts.h"
#include "screening/verify/tests/SlapdInstance.h"
#include "testsupport/TextsDatabaseTest.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

constexpr uint32_t kShortVettoWaitMs = 300; // the tests' stand-in for the 5 s wait
// A user of screening/tests/ldap/directory.ldif and its password.
constexpr const char* kDirectoryDomain = "test.example";
constexpr const char* kDirectoryUser = "alice";
constexpr const char* kDirectoryPassword = "alicepw";

// A global setting changed in memory for the life of the object.
class ScopedGlobalSetting {
public:
    ScopedGlobalSetting(const std::string& section, const std::string& name, const std::string& value)
        : section_(section), name_(name) {
        had_ = GlobalSettings(section_).Lookup(name_, old_);
        Set(value);
    }
    ~ScopedGlobalSetting() { Set(had_ ? old_ : std::string()); }

private:
    void Set(const std::string& value) {
        GlobalSettings(section_).SetString(name_, value);
        GlobalSettings(section_).MergeChanges();
    }
    std::string section_, name_, old_;
    bool had_ = false;
};

// A global settings row of the database, removed again.
class ScopedDomainSetting {
public:
    ScopedDomainSetting(CSmtpDB& db, const std::string& section, const std::string& name, const std::string& value)
        : db_(db), section_(section), name_(name) {
        PutGlobalSetting(*db_.Handle(), section_, name_, value);
    }
    ~ScopedDomainSetting() { DeleteGlobalSetting(*db_.Handle(), section_, name_); }

private:
    CSmtpDB& db_;
    std::string section_, name_;
};

// A log-on request as the web page would hand it over.
class TestLogonRequest : public CLogonRequest {
public:
    explicit TestLogonRequest(CSmtpDB& db, std::string bestDomain = "") : db_(db), bestDomain_(std::move(bestDomain)) {}
    CSmtpDB& Database() override { return db_; }
    CSessionLog& Log() override { return log_; }
    std::string ClientAddress() const override { return "192.0.2.7"; }
    LogonSessionFields& UserSession() override { return session_; }
    bool FormValue(const std::string& name, std::string& value) override { return Find(form, name, value); }
    bool QueryValue(const std::string& name, std::string& value) override { return Find(query, name, value); }
    std::string BestDomainName() override { return bestDomain_; }
    uint32_t VettoReplyWaitMs() const override { return kShortVettoWaitMs; }

    std::map<std::string, std::string> form, query;
    LogonSessionFields session_;
    CSessionLog log_;

private:
    static bool Find(const std::map<std::string, std::string>& values, const std::string& name, std::string& value) {
        auto found = values.find(name);
        if (found == values.end()) return false;
        value = found->second;
        return true;
    }
    CSmtpDB& db_;
    std::string bestDomain_;
};

// The System log lines queued since the last call (no log thread runs in
// the tests).
inline std::string TakeSystemLog() {
    std::string lines;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry))
        if (entry.logType == 0) lines += entry.text;
    return lines;
}

class VerifyFixture : public qmtest::TextsDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        GetAuthServerCache().Clear();
    }
    void TearDown() override { GetAuthServerCache().Clear(); }

    DomainRecord NewDomain(const std::vector<int64_t>& sources, std::string name = "") {
        DomainRecord domain;
        domain.Name = name.empty() ? Unique("verify") + ".test" : name;
        EXPECT_TRUE(WriteDomain(Db(), domain, 0)) << Db().LastError();
        if (!sources.empty()) EXPECT_TRUE(WriteDomainAuthServers(Db(), domain.id, sources));
        return domain;
    }
    int64_t NewSource(int16_t type, int port, int16_t requireauth = 0, const std::string& key = "") {
        AuthServerRecord record;
        record.Name = Unique("source");
        record.Host = "127.0.0.1";
        record.port = int16_t(port);
        record.type = type;
        record.requireauth = requireauth;
        record.AuthPassword = key;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), record, id)) << Db().LastError();
        return id;
    }
    int64_t NewVettoSource(int port) { return NewSource(SourceVetto, port); }
    // Bound as the directory's administrator, searching its whole tree.
    int64_t NewDirectorySource(int16_t type, int port) {
        const int64_t id = NewSource(type, port);
        InsertAuthServerSetting(Db(), id, "LDAPRootDN", SlapdInstance::kAdmin);
        InsertAuthServerSetting(Db(), id, "LDAPRootPass", StoredForm(SlapdInstance::kAdminPassword));
        InsertAuthServerSetting(Db(), id, "LDAPBaseEntry", SlapdInstance::kBase);
        return id;
    }
    // The domain of the directory's users, made once per suite.
    DomainRecord DirectoryDomain() {
        DomainRecord domain;
        if (!FindDomain(Db(), domain, kDirectoryDomain)) domain = NewDomain({}, kDirectoryDomain);
        return domain;
    }
    int64_t NewUser(int64_t domainId, const std::string& mailbox, int16_t isvalid, int16_t isenabled, int minutesAgo,
                    const std::string& password = "initial-pw") {
        UserRecord user;
        user.Mailbox = mailbox;
        user.isvalid = isvalid;
        user.isenabled = isenabled;
        user.Password = password;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId)) << Db().LastError();
        DbCall call(Db());
        call.St().Prepare("update users set datetime=? where id=?");
        call.St().Set(1, fb::Timestamp::FromUnixTime(int64_t(std::time(nullptr)) - int64_t(minutesAgo) * 60));
        call.St().Set(2, id);
        call.St().Execute();
        call.Commit();
        return id;
    }
    // The stored isvalid of the domain's user; -1 when there is none.
    int StoredIsValid(int64_t domainId, const std::string& mailbox) {
        UserRecord user;
        user.Mailbox = mailbox;
        if (!ReadUserByMailbox(Db(), user, domainId)) return -1;
        return user.isvalid;
    }
    int64_t CountNamed(const std::string& sql, const std::string& name) {
        DbCall call(Db());
        call.St().Prepare(sql);
        call.St().Set(1, name);
        call.St().Execute();
        return call.St().Fetch() ? call.St().GetInt64(1) : 0;
    }

    // A source in the global list for the life of the object.
    class GlobalSource {
    public:
        GlobalSource(VerifyFixture& fixture, int64_t id) : fixture_(fixture), id_(id) {
            EXPECT_TRUE(AddDomainForAuthServer(fixture_.Db(), 0, id_));
            GetAuthServerCache().Clear();
        }
        ~GlobalSource() {
            DeleteDomainForAuthServer(fixture_.Db(), 0, id_);
            GetAuthServerCache().Clear();
        }

    private:
        VerifyFixture& fixture_;
        int64_t id_;
    };
};

} // namespace qmtest
