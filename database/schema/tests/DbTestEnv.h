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
#include <utility>
#include <vector>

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

    // The programs' new database (default rows and system rules) costs as
    // much to create. OpenProgramsDatabase opens one through OpenDatabase:
    // the first test of a build of the program lets OpenDatabase create it
    // and keeps a closed copy; later ones start from that copy, with the
    // folder settings moved below their own root.
    bool OpenProgramsDatabase(CSmtpDB& db) const {
        namespace fs = std::filesystem;
        const std::string key = TemplateKey("new");
        const fs::path file = fs::path(qmtest::FirebirdTestDir()) / "templates" / (key + ".fdb");
        const bool copied = !key.empty() && fs::exists(file) && !fs::exists(DatabaseFile()) &&
                            CopyClosedDatabase(file.string(), DatabaseFile());
        if (!OpenDatabase(db)) return false;
        if (copied) return MoveFolderSettings(db);
        if (key.empty()) return true;
        // Kept only while closed: a copy of an open database may miss pages.
        CloseDatabase(db);
        std::error_code ec;
        const std::string building = file.string() + "." + std::to_string(::getpid()) + ".building";
        if (fs::copy_file(DatabaseFile(), building, ec)) fs::rename(building, file, ec);
        fs::remove(building, ec);
        return OpenDatabase(db);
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

    // The name of a template of this build of the test program: it names the
    // program's size and time, so a rebuilt schema gets new templates. Makes
    // the templates folder; empty when there is none.
    static std::string TemplateKey(const char* kind) {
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
        if (!fs::is_directory(folder)) return "";
        char key[64];
        std::snprintf(
            key, sizeof key, "%s-%zx", kind,
            std::hash<std::string>{}(exe.string() + "|" + std::to_string(size) + "|" + std::to_string(written)));
        return key;
    }

    // The template of the bare schema, built on first use under a lock; empty
    // when it cannot be made.
    static std::string BareDatabaseTemplate() {
        namespace fs = std::filesystem;
        const std::string key = TemplateKey("bare");
        if (key.empty()) return "";
        const fs::path folder = fs::path(qmtest::FirebirdTestDir()) / "templates";
        std::error_code ec;
        const fs::path file = folder / (key + ".fdb");
        const int lock = ::open((folder / (key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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

    // The working folders of section Directories lie below the root of the
    // installation that created the database (its Templates folder shows
    // which): move them below this one.
    bool MoveFolderSettings(CSmtpDB& db) const {
        const std::string templates = "Templates/";
        try {
            fb::Transaction tr(*db.Handle());
            tr.Start();
            fb::Statement st(*db.Handle(), tr);
            st.Execute("select id, name, val from settings where domainid=0 and section='Directories'");
            std::vector<std::pair<std::int64_t, std::string>> rows;
            std::string fromRoot;
            while (st.Fetch()) {
                rows.emplace_back(st.GetInt64(1), st.IsNull(3) ? std::string() : st.GetString(3));
                const std::string& value = rows.back().second;
                if (st.GetString(2) == "Templates" && value.size() >= templates.size() &&
                    value.compare(value.size() - templates.size(), templates.size(), templates) == 0)
                    fromRoot = value.substr(0, value.size() - templates.size());
            }
            fb::Statement update(*db.Handle(), tr);
            update.Prepare("update settings set val=? where id=?");
            for (const auto& [id, value] : rows) {
                if (fromRoot.empty() || value.rfind(fromRoot, 0) != 0) continue;
                update.Set(1, Root() + value.substr(fromRoot.size()));
                update.Set(2, id);
                update.Execute();
            }
            tr.Commit();
            return true;
        } catch (const fb::Exception& e) {
            db.SetLastError(e.what());
            return false;
        }
    }

    qmtest::TempDir root_;
    std::string dbFolder_;
    std::string configPath_;
    std::unique_ptr<std::string> oldConfig_;
};

} // namespace dbtest
