// The account commands: list, reset, create and promote global administrators.
#include "dbtool/DbTool.h"

#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "foundation/text/PasswordScrambler.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

bool RunResetCommand(const std::string& dbPath) {
    std::printf("Starting Reset...\n");
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        fb::Statement st(*db, tr);
        st.Execute(
            "update users set pwd = '', isvalid=1 where id in "
            "(select u.id from users u join domainadmins da ON da.userid=u.id where da.domainid=0)");
        tr.Commit();
        db->Disconnect();
    } catch (const fb::Exception& e) {
        PrintDbError(e);
        return false;
    }
    std::printf("Reset successful\n");
    return true;
}

bool RunCreateAdminCommand(const std::string& dbPath) {
    std::string storedPassword;
    if (!qm::EncodePassword(storedPassword, DefaultAdminPassword())) {
        std::fprintf(stderr, "Error: the configured %s cannot be stored\n", kDefaultAdminPasswordSetting);
        return false;
    }
    try {
        auto db = OpenToolDatabase(dbPath, false);
        fb::Transaction tr(*db);
        tr.Start();
        const std::int64_t domainId = DefaultDomainId(*db, tr);
        if (domainId == 0) {
            std::fprintf(stderr, "Error - Unable to get DefaultDomainID\n");
            return false;
        }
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
