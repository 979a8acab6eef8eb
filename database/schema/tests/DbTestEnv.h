#pragma once
// A fresh installation for database tests: an installation root with its
// App folder, a configuration file whose DBPath names an empty folder the
// Firebird server can write, and the database layer pointed at both.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbService.h"
#include "database/fb/FbStatement.h"
#include "database/schema/Schema.h"
#include "foundation/config/EngineServices.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
    // Building the schema takes hundreds of DDL commits, so the first test of
    // a build of the program builds it once into a template that the others
    // copy while nobody is attached to it.
    void CreateBareDatabase() const {
        const std::string bare = BareDatabaseTemplate();
        if (!bare.empty() && CopyClosedDatabase(bare, DatabaseFile())) return;
        BuildBareDatabase(DatabaseFile());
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
    static void BuildBareDatabase(const std::string& file) {
        CSmtpDB db;
        fb::ConnectParams p;
        p.server = "localhost";
        p.path = file;
        p.user = TestAccountUser(); // the programs' own account owns it
        p.password = TestAccountPassword();
        p.createParams = "PAGE_SIZE 4096";
        db.SetHandle(std::make_unique<fb::Database>(p));
        db.Handle()->Create(3);
        // As the programs' new databases: without a synchronous flush per commit.
        fb::Service service(p.server, p.user, p.password);
        service.Connect();
        service.SetForcedWrites(file, false);
        service.Disconnect();
        db.Handle()->Connect();
        CreateSchema(db, nullptr, file);
        db.Handle()->Disconnect();
    }

    // The template of this build of the test program (its file name names the
    // program's size and time, so a rebuilt schema gets a new one), built on
    // first use under a lock; empty when it cannot be made.
    static std::string BareDatabaseTemplate() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return "";
        const auto size = fs::file_size(exe, ec);
        const auto written = fs::last_write_time(exe, ec).time_since_epoch().count();
        if (ec) return "";
        const fs::path folder = fs::path(qmtest::FirebirdTestDir()) / "templates";
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::all, ec);
        char key[64];
        std::snprintf(
            key, sizeof key, "bare-%zx",
            std::hash<std::string>{}(exe.string() + "|" + std::to_string(size) + "|" + std::to_string(written)));
        const fs::path file = folder / (std::string(key) + ".fdb");
        const int lock = ::open((folder / (std::string(key) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) return "";
        ::flock(lock, LOCK_EX);
        std::string made = file.string();
        if (!fs::exists(file)) {
            const std::string building = file.string() + "." + std::to_string(::getpid()) + ".building";
            try {
                BuildBareDatabase(building);
                fs::rename(building, file, ec);
                if (ec) made.clear();
            } catch (const fb::Exception&) {
                made.clear();
            }
        }
        ::close(lock); // releases the lock
        return made;
    }

    // A plain file copy of a database no one is attached to, which the
    // server's account can write and remove.
    static bool CopyClosedDatabase(const std::string& from, const std::string& to) {
        namespace fs = std::filesystem;
        std::error_code ec;
        if (!fs::copy_file(from, to, ec) || ec) return false;
        fs::permissions(to,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                        ec);
        struct stat owner {};
        if (::stat(from.c_str(), &owner) == 0 && ::chown(to.c_str(), owner.st_uid, owner.st_gid) != 0) {
            // Not root: the mode above lets the server's account in.
        }
        return true;
    }

    qmtest::TempDir root_;
    std::string dbFolder_;
    std::string configPath_;
    std::unique_ptr<std::string> oldConfig_;
};

} // namespace dbtest
