#pragma once
// A fresh installation for database tests: an installation root with its
// App folder, a configuration file whose DBPath names an empty folder the
// Firebird server can write, and the database layer pointed at both.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/Schema.h"
#include "foundation/config/EngineServices.h"
#include "testsupport/TestSupport.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace dbtest {

inline bool ServerConfigured() {
    return !qmtest::FirebirdTestDir().empty() && std::getenv("ISC_USER") && std::getenv("ISC_PASSWORD");
}

// A user name as Firebird shows it: names given unquoted are upper case.
inline std::string FirebirdUserName(const char* user) {
    std::string name = user ? user : "";
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The account the programs log on with in the tests: their own, which the
// test script passes in QM_TEST_DB_USER / QM_TEST_DB_PASSWORD, else the
// administrator of ISC_USER / ISC_PASSWORD.
inline bool TestAccountIsTheProgramsOwn() {
    const std::string user = FirebirdUserName(std::getenv("QM_TEST_DB_USER"));
    return !user.empty() && user != FirebirdUserName(std::getenv("ISC_USER"));
}
inline std::string TestAccountUser() {
    const char* user = TestAccountIsTheProgramsOwn() ? std::getenv("QM_TEST_DB_USER") : std::getenv("ISC_USER");
    return user ? user : "";
}
inline std::string TestAccountPassword() {
    const char* password =
        TestAccountIsTheProgramsOwn() ? std::getenv("QM_TEST_DB_PASSWORD") : std::getenv("ISC_PASSWORD");
    return password ? password : "";
}
inline std::string TestAccountName() { return FirebirdUserName(TestAccountUser().c_str()); }
// The configuration lines that make the programs use that account.
inline std::string TestAccountSettings() {
    return "DBUser=" + TestAccountUser() + "\nDBPassword=" + TestAccountPassword() + "\n";
}

// The owner of a database file, as the administrator reads it.
inline std::string DatabaseOwner(const std::string& path) {
    fb::ConnectParams p;
    p.server = "localhost";
    p.path = path;
    p.user = std::getenv("ISC_USER");
    p.password = std::getenv("ISC_PASSWORD");
    fb::Database db(p);
    db.Connect();
    fb::Transaction tr(db, fb::Transaction::Access::ReadOnly);
    tr.Start();
    fb::Statement st(db, tr);
    st.Execute("select trim(mon$owner) from mon$database");
    std::string owner = st.Fetch() ? st.GetString(1) : std::string();
    tr.Commit();
    db.Disconnect();
    return owner;
}

class TestInstallation {
public:
    // dbPathValue: the DBPath setting; by default a new empty folder.
    explicit TestInstallation(const std::string& stem = "qmdb") : root_("qmroot") {
        namespace fs = std::filesystem;
        dbFolder_ = qmtest::NewTestDatabasePath(stem); // a unique name, used as a folder
        fs::create_directories(dbFolder_);
        fs::permissions(dbFolder_, fs::perms::all);
        fs::create_directories(root_.Path() / "App");
        const char* old = std::getenv("QUILLMERE_CONFIG");
        if (old) oldConfig_ = std::make_unique<std::string>(old);
        configPath_ =
            root_.WriteFile("quillmere.conf", "[Quillmere]\nDBPath=" + dbFolder_ + "\n" + TestAccountSettings())
                .string();
        setenv("QUILLMERE_CONFIG", configPath_.c_str(), 1);
        SetInstallRoot(root_.Str() + "/");
        ResetDatabasePath();
        SetConnectRetryDelay(10);
    }
    ~TestInstallation() {
        DropDatabase();
        std::error_code ec;
        std::filesystem::remove_all(dbFolder_, ec);
        if (oldConfig_)
            setenv("QUILLMERE_CONFIG", oldConfig_->c_str(), 1);
        else
            unsetenv("QUILLMERE_CONFIG");
        ResetDatabasePath();
        SetInstallRoot("");
        SetConnectRetryDelay(5000);
    }
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    std::string Root() const { return root_.Str() + "/"; }
    std::string DatabaseFile() const { return dbFolder_ + "/" + kDatabaseFileName; }
    std::string DatabaseFolder() const { return dbFolder_; }
    void WriteScript(const std::string& name, const std::string& text) const { root_.WriteFile("App/" + name, text); }
    bool ScriptExists(const std::string& name) const { return std::filesystem::exists(root_.Path() / "App" / name); }

    // Creates the database file with the bare schema, without the default
    // rows that the programs' new databases get: for tests that count rows.
    void CreateBareDatabase() const {
        CSmtpDB db;
        fb::ConnectParams p;
        p.server = "localhost";
        p.path = DatabaseFile();
        p.user = TestAccountUser(); // the programs' own account owns it
        p.password = TestAccountPassword();
        p.createParams = "PAGE_SIZE 4096";
        db.SetHandle(std::make_unique<fb::Database>(p));
        db.Handle()->Create(3);
        db.Handle()->Connect();
        CreateSchema(db, nullptr, DatabaseFile());
        db.Handle()->Disconnect();
    }

    void DropDatabase() {
        if (!std::filesystem::exists(DatabaseFile())) return;
        try {
            fb::ConnectParams p;
            p.server = "localhost";
            p.path = DatabaseFile();
            p.user = std::getenv("ISC_USER");
            p.password = std::getenv("ISC_PASSWORD");
            fb::Database db(p);
            db.Drop();
        } catch (const fb::Exception&) {
        }
    }

private:
    qmtest::TempDir root_;
    std::string dbFolder_;
    std::string configPath_;
    std::unique_ptr<std::string> oldConfig_;
};

} // namespace dbtest
