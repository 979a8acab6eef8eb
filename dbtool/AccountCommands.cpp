// The account commands: list, reset, create and promote global administrators.
// Reset and create give each account a random password, printed once on
// stdout: an empty or built-in password would let nobody, or anybody, in.
// A reset also ends the accounts' browser sessions and reset links and brings
// the first log-on file up to date: none may keep an old password alive.
#include "dbtool/DbTool.h"

#include "database/directory/Users.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/LogonPassword.h"
#include "foundation/text/PasswordScrambler.h"
#include "platform/AtomicFile.h"
#include "platform/ConfigFile.h"
#include "services/SessionMap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dbtool {
namespace {

void PrintDbError(const fb::Exception& e) { std::fprintf(stderr, "Error: %s\n", e.what()); }

// Setting Domain/DefaultDomainID; 0 when there is none.
std::int64_t DefaultDomainId(fb::Database& db, fb::Transaction& tr) {
    fb::Statement st(db, tr);
    st.Execute("select val from settings where section='Domain' and name='DefaultDomainID' and domainid=0");
    if (!st.Fetch()) return 0;
    return std::strtoll(st.GetString(1).c_str(), nullptr, 10);
}

std::int64_t FindUserId(fb::Database& db, fb::Transaction& tr, const std::string& mailbox, std::int64_t domainId) {
    fb::Statement st(db, tr);
    st.Prepare("execute procedure find_user(?,?)");
    st.Set(1, mailbox);
    st.Set(2, domainId);
    st.Execute();
    return st.Fetch() ? st.GetInt64(1) : 0;
}

std::string DomainName(fb::Database& db, fb::Transaction& tr, std::int64_t domainId) {
    fb::Statement st(db, tr);
    st.Prepare("select name from domains where id=?");
    st.Set(1, domainId);
    st.Execute();
    return st.Fetch() ? st.GetString(1) : std::string();
}

// An account the tool gave a new password; shown once, on stdout only.
struct NewLogon {
    std::string address;
    std::string password;
};

void PrintLogon(const NewLogon& logon) {
    std::printf("Password of %s: %s\n", logon.address.c_str(), logon.password.c_str());
}

// A random password and its stored form.
bool NewStoredPassword(std::string& password, std::string& stored) {
    if (qm::NewLogonPassword(password) && qm::EncodePassword(stored, password)) return true;
    std::fprintf(stderr, "Error: no random password could be made\n");
    return false;
}

// Sets a new random password for the user, which ends his reset links; the
// password into `password`.
bool StorePassword(fb::Database& db, fb::Transaction& tr, std::int64_t userId, std::string& password) {
    std::string stored;
    if (!NewStoredPassword(password, stored)) return false;
    fb::Statement st(db, tr);
    if (!StoreUserPassword(st, userId, stored)) {
        std::fprintf(stderr, "Error: the account %lld is gone\n", static_cast<long long>(userId));
        return false;
    }
    st.Prepare("update users set isvalid=1 where id=?");
    st.Set(1, userId);
    st.Execute();
    return true;
}

// Every global administrator, each once, with the address he logs on with:
// an external administrator's own, else mailbox@domain.
std::vector<std::pair<std::int64_t, std::string>> GlobalAdministrators(fb::Database& db, fb::Transaction& tr) {
    fb::Statement st(db, tr);
    st.Execute(
        "select u.id, case when ea.email is null then u.mailbox || '@' || coalesce(d.name, '') else ea.email end "
        "from users u join domainadmins da on da.userid=u.id and da.domainid=0 "
        "left outer join domainusers du on du.userid=u.id left outer join domains d on d.id=du.domainid "
        "left outer join externaladmins ea on ea.userid=u.id order by u.id");
    std::vector<std::pair<std::int64_t, std::string>> admins;
    while (st.Fetch()) {
        const std::int64_t id = st.GetInt64(1);
        if (!admins.empty() && admins.back().first == id) continue;
        admins.emplace_back(id, st.IsNull(2) ? std::string() : st.GetString(2));
    }
    return admins;
}

// The browser sessions of these accounts, which the sessions file keeps
// while the engine is stopped, end.
void EndSessionsOf(const std::vector<std::int64_t>& userIds, CSessionMap& sessions) {
    const std::string path = CSessionMap::DefaultPath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    // The lines would go to the engine's HTTP log, which is not the tool's.
    CSessionLog log;
    sessions.LoadSessions(path, log); // reads and removes the file
    const size_t loaded = sessions.BrowserCount();
    for (const std::int64_t id : userIds) sessions.EndUserSessions(id);
    const size_t left = sessions.BrowserCount();
    if (left > 0) sessions.SaveSessions(path, log);
    if (left < loaded) std::printf("Ended %zu browser session(s) of the reset accounts\n", loaded - left);
}

// "first-logon.txt" beside the configuration file (scripts/create-database.sh
// writes it) holds the address and password of the new database's
// administrator. When reset gave that account a new password, the file gets
// it; a file that cannot be rewritten is removed instead, so that it never
// holds a password that no longer logs on.
void UpdateFirstLogonFile(const std::vector<NewLogon>& logons) {
    const std::string path = (std::filesystem::path(qm::ConfigFilePath()).parent_path() / "first-logon.txt").string();
    std::ifstream in(path);
    if (!in) return;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();
    const std::string addressMark = "Address: ", passwordMark = "Password: ";
    const NewLogon* logon = nullptr;
    for (const std::string& line : lines)
        if (line.rfind(addressMark, 0) == 0)
            for (const NewLogon& candidate : logons)
                if (candidate.address == line.substr(addressMark.size())) logon = &candidate;
    if (!logon) return; // its account kept its password
    std::ostringstream text;
    bool rewritten = false;
    for (const std::string& line : lines) {
        const bool password = line.rfind(passwordMark, 0) == 0;
        text << (password ? passwordMark + logon->password : line) << "\n";
        rewritten = rewritten || password;
    }
    if (rewritten && qm::WriteFileAtomically(path, text.str(), 0600)) {
        std::printf("%s holds the new password of %s\n", path.c_str(), logon->address.c_str());
    } else if (std::remove(path.c_str()) == 0) {
        std::printf("Removed %s: the password it held no longer logs on\n", path.c_str());
    } else {
        std::fprintf(stderr, "Error: %s still holds the old password of %s\n", path.c_str(), logon->address.c_str());
    }
}

} // namespace

bool RunListAdminsCommand(const std::string& dbPath) {
    std::printf("Listing global administrators...\n");
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db, fb::Transaction::Access::ReadOnly);
        tr.Start();
        fb::Statement st(*db, tr);
        st.Execute(
            "select distinct case when ea.email is null then u.mailbox || '@' || d.name else ea.email end email "
            "from users u join domainadmins da ON da.userid=u.id and da.domainid=0 "
            "left outer join domainusers du on du.userid=u.id left outer join domains d on d.id=du.domainid "
            "left outer join externaladmins ea on ea.userid=u.id where u.isvalid=1 and u.isenabled=1 "
            "order by u.realname");
        while (st.Fetch()) std::printf("%s\n", st.GetString(1).c_str());
        return true;
    } catch (const fb::Exception& e) {
        PrintDbError(e);
        return false;
    }
}

bool RunResetCommand(const std::string& dbPath, CSessionMap& sessions) {
    std::printf("Starting Reset...\n");
    std::vector<NewLogon> logons;
    std::vector<std::int64_t> ids;
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        for (const auto& [id, address] : GlobalAdministrators(*db, tr)) {
            NewLogon logon{address, {}};
            if (!StorePassword(*db, tr, id, logon.password)) return false;
            logons.push_back(logon);
            ids.push_back(id);
        }
        tr.Commit();
        db->Disconnect();
    } catch (const fb::Exception& e) {
        PrintDbError(e);
        return false;
    }
    for (const NewLogon& logon : logons) PrintLogon(logon);
    EndSessionsOf(ids, sessions);
    UpdateFirstLogonFile(logons);
    std::printf("Reset successful\n");
    return true;
}

bool RunCreateAdminCommand(const std::string& dbPath) {
    NewLogon logon;
    std::string storedPassword;
    if (!NewStoredPassword(logon.password, storedPassword)) return false;
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        const std::int64_t domainId = DefaultDomainId(*db, tr);
        if (domainId == 0) {
            std::fprintf(stderr, "Error - Unable to get DefaultDomainID\n");
            return false;
        }
        logon.address = "admin@" + DomainName(*db, tr, domainId);
        if (FindUserId(*db, tr, "admin", domainId) != 0) {
            std::fprintf(stderr, "ERROR - User already exists\n");
            return false;
        }
        fb::Statement insertUser(*db, tr);
        insertUser.Prepare("execute procedure insert_user(CURRENT_TIMESTAMP, 1, 1, 'admin', ?, '', '')");
        insertUser.Set(1, storedPassword);
        insertUser.Execute();
        const std::int64_t userId = insertUser.Fetch() ? insertUser.GetInt64(1) : 0;
        if (userId == 0) {
            std::fprintf(stderr, "Error: the new user has no id\n");
            return false;
        }
        // The id the procedure answers, not max(id): a row another writer
        // added meanwhile must not be made administrator.
        fb::Statement link(*db, tr);
        link.Prepare("insert into domainusers(domainid,userid) values (?,?)");
        link.Set(1, domainId);
        link.Set(2, userId);
        link.Execute();
        fb::Statement admin(*db, tr);
        admin.Prepare("insert into domainadmins (domainid,userid) values (0,?)");
        admin.Set(1, userId);
        admin.Execute();
        tr.Commit();
        db->Disconnect();
    } catch (const fb::Exception& e) {
        PrintDbError(e);
        return false;
    }
    std::printf("Created global administrator\n");
    PrintLogon(logon);
    return true;
}

bool RunPromoteCommand(const std::string& dbPath, const std::string& address) {
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        const auto at = address.find('@');
        std::int64_t domainId = 0;
        if (at == std::string::npos) {
            domainId = DefaultDomainId(*db, tr);
        } else {
            fb::Statement st(*db, tr);
            st.Prepare("select id from domains where name=?");
            st.Set(1, address.substr(at + 1));
            st.Execute();
            if (st.Fetch()) domainId = st.GetInt64(1);
        }
        const std::int64_t userId = domainId == 0 ? 0 : FindUserId(*db, tr, address.substr(0, at), domainId);
        if (userId == 0) {
            std::fprintf(stderr, "Error: User does not exist\n");
            return false;
        }
        const char* const statements[] = {
            "update users set isenabled=1, isvalid=1 where id=?",
            "delete from domainadmins where userid=?",
            "insert into domainadmins (domainid,userid) values (0,?)",
        };
        for (const char* sql : statements) {
            fb::Statement st(*db, tr);
            st.Prepare(sql);
            st.Set(1, userId);
            st.Execute();
        }
        tr.Commit();
        db->Disconnect();
    } catch (const fb::Exception& e) {
        PrintDbError(e);
        return false;
    }
    std::printf("%s promoted to global administrator\n", address.c_str());
    return true;
}

} // namespace dbtool
