// The account and domain operations of the page base class against the
// real database server: one table of cases per theme, each case with its
// caller, its operation, the kind and text expected and a look at the rows
// afterwards. Cases of one table run in order on a world of their own.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"
#include "services/tests/TestRequest.h"

#include <functional>
#include <memory>

namespace {

// Runs account and domain operations of CXMLDataClass for callers of different rank and compares
// the return value, the error kind and text, and the rows. Page adds just a HandleRequest that
// does nothing, so that the base's operations can be called directly. SetUp builds domains, users
// and administrators; each table then names them by address or domain name and leaves it to the
// operation to find the ids. RunCases gives each case a new request and page, while the database
// and the session table carry over, so the order within a table matters. Two tests step outside
// that pattern: one asks the access rule directly, the other watches sessions.
class Page : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

// Expected texts that are language texts: the refusals by their reason (a
// global administrator's action, another domain's data, a global
// administrator's account within the caller's domains, an administrator's
// action), and 1213 with the name that follows the marker.
constexpr const char* kAccessDenied = "<1141>";
constexpr const char* kOtherDomain = "<7650>";
constexpr const char* kGlobalAdminsAccount = "<1142>";
constexpr const char* kNeedsAdmin = "<7651>";
// A std::string, unlike the markers above, so that a case can append the name with +: "<1213>" and
// "nowhere.invalid" make one text that RunCases takes apart again.
const std::string kUnknownDomain = "<1213>";

class AccountOperationsDb : public dbtest::SharedDatabaseTest {
protected:
    // The program's parts the calls reach, with a session table of this test's own.
    qmtest::TestProgram program_;
    // Domains a (alias name aAlias), b and full (limit 1, one user); in a:
    // the global administrator g, the domain administrators da and da2, the
    // user u; in b the user v, who administers b; ext, an external global
    // administrator, and bare, an external administrator without role.
    void SetUp() override {
        SharedDatabaseTest::SetUp();
        // Without this the rows below would be written even after the base SetUp had skipped or
        // failed, because a skip there returns from the base function alone.
        if (IsSkipped() || HasFatalFailure()) return;
        a_ = NewDomain("a");
        b_ = NewDomain("b");
        // The limit of 1 is used up by the user "only" below, so the domain is full before the
        // first case runs.
        full_ = NewDomain("full", 1);
        aAlias_ = Unique("alias") + ".test";
        ASSERT_TRUE(WriteDomainAliases(Db(), a_.id, {aAlias_}));
        g_ = NewUser("g", a_);
        da_ = NewUser("da", a_);
        // His mailbox is "db", not the name of the field; the cases address him as db@ in domain
        // a.
        da2_ = NewUser("db", a_);
        u_ = NewUser("u", a_);
        v_ = NewUser("v", b_);
        fullUser_ = NewUser("only", full_);
        ext_ = NewExternal("ext");
        bare_ = NewExternal("bare");
        // The list of domain id 0 holds the global administrators. It starts with two holders, g
        // and ext, and the counts in AdministratorCases start from there. Both forms of membership
        // are covered: g lives in domain a, ext in no domain.
        ASSERT_TRUE(WriteDomainAdminIDs(Db(), 0, {g_, ext_}));
        ASSERT_TRUE(WriteDomainAdminIDs(Db(), a_.id, {da_, da2_}));
        ASSERT_TRUE(WriteDomainAdminIDs(Db(), b_.id, {v_}));
        program_.Sessions().ClearForTest();
        // The texts of the installed language file.
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates/", "");
        // Comes after the file places are set, so that the texts the cases compare with are read
        // from the source tree.
        CLanguageStrings::Instance().ResetForTest();
    }
    void TearDown() override { program_.Sessions().ClearForTest(); }

    // A limit of -1 means none. The helpers that return a value use EXPECT because gtest's ASSERT
    // macros need a void function, so a failed write is reported but does not stop SetUp.
    DomainRecord NewDomain(const std::string& stem, int64_t maxUsers = -1) {
        DomainRecord d;
        d.Name = Unique(stem) + ".test";
        d.maxusers = maxUsers;
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d;
    }
    // The id goes in as 0 for a new account and comes back as the row's id, which the cases use as
    // caller or in their queries.
    int64_t NewUser(const std::string& mailbox, const DomainRecord& domain) {
        UserRecord u;
        u.Mailbox = mailbox;
        u.Password = "secret";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, u, domain.id));
        return id;
    }
    // Domain id 0 makes an account without a domain or mailbox; the address is a second write. The
    // address carries a unique part that is not kept, so the cases fetch it again with
    // ExternalEmail.
    int64_t NewExternal(const std::string& stem) {
        UserRecord u;
        u.Password = "secret";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, u, 0));
        EXPECT_TRUE(WriteExternalAdminEmailAddr(Db(), id, Unique(stem) + "@outside.test"));
        return id;
    }
    std::string Address(const std::string& mailbox, const DomainRecord& d) const { return mailbox + "@" + d.Name; }
    std::string ExternalEmail(int64_t id) {
        std::string email;
        ReadExternalAdminEmail(Db(), id, email);
        return email;
    }

    // Holds an address only. The id stays unset, so the operation has to find the account by name,
    // and several cases check that it fills in the right one.
    static UserRecord User(const std::string& mailbox, const std::string& domain) {
        UserRecord u;
        u.Mailbox = mailbox;
        u.DomainName = domain;
        return u;
    }
    static AdministratorRecord Admin(const std::string& email) {
        AdministratorRecord a;
        a.Email = email;
        return a;
    }
    static DomainRecord Domain(const std::string& name) {
        DomainRecord d;
        d.Name = name;
        return d;
    }

    // One case: who calls, what he does, what comes back and what the rows
    // say afterwards (a query giving one number).
    struct Case {
        std::string what;
        int64_t caller;
        // May do more than the operation, such as comparing an id it filled in or reading the
        // stored row. When such a look fails the result is false, which RunCases reports because
        // the kind is still 0.
        std::function<bool(CXMLDataClass&)> run;
        // In these tables 2 goes with a missing right, 6 with deleting one's own account or
        // domain, 9 with something that exists already and 10 with a full domain. Kind 8 covers
        // malformed or unknown names, and also an alias that equals a mailbox.
        int kind; // 0: success
        // Either the plain text, a number in angle brackets for a whole language text, or
        // kUnknownDomain followed by a name. It is compared on success too, where it has to be
        // empty.
        std::string text;
        std::string query = {};
        int64_t rows = 0;
    };

    // Compares each case in four ways: the return value must agree with the kind, then come the
    // kind itself, the text and, where a query is given, the number it yields.
    void RunCases(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A new request and page for each case, so that no error kind or text of the case
            // before is left in the page.
            webtest::TestRequest request("POST", "view=xmlrpc", {}, {}, &Db(), &program_.Get());
            request.data.User().userId = c.caller;
            // Load works from the userId set just above and reads the caller's rights anew, so a
            // role that an earlier case gave or took away counts here.
            request.data.User().Load(Db());
            // Ends the table when the caller no longer exists; a case must not name a caller whom
            // an earlier case deleted.
            ASSERT_FALSE(request.data.User().invalid);
            Page page(request.data);
            const bool ok = c.run(page);
            EXPECT_EQ(ok, c.kind == 0);
            EXPECT_EQ(page.m_errorKind, c.kind);
            std::string expected = c.text;
            if (c.text.size() > 2 && c.text.front() == '<' && c.text.back() == '>') {
                // For "<1141>" substr gives "1141>", and stoi stops at the bracket and returns
                // 1141.
                expected = page.GetLanguageText(std::stoi(c.text.substr(1)));
            } else if (c.text.rfind(kUnknownDomain, 0) == 0) {
                // Reached when a name follows the marker, since the text then does not end in a
                // bracket. The language text must contain "%s": "<1213>nowhere.invalid" puts
                // "nowhere.invalid" in its place, and without the "%s" replace would throw.
                expected = page.GetLanguageText(1213);
                expected.replace(expected.find("%s"), 2, c.text.substr(kUnknownDomain.size()));
            }
            EXPECT_EQ(std::string(page.m_errorText), expected);
            if (!c.query.empty()) EXPECT_EQ(Int(c.query), c.rows) << c.query;
        }
    }
    std::string Id(int64_t id) const { return std::to_string(id); }

    DomainRecord a_, b_, full_;
    std::string aAlias_;
    int64_t g_ = 0, da_ = 0, da2_ = 0, u_ = 0, v_ = 0, fullUser_ = 0, ext_ = 0, bare_ = 0;
};

TEST_F(AccountOperationsDb, DomainCases) {
    const std::string domainsNamed = "select count(*) from domains where name=";
    const std::string fresh = Unique("fresh") + ".test";
    const std::string renamed = Unique("renamed") + ".test";
    // Domain a is deleted in the last case because g and da live there and call most of the
    // others. The domain named by fresh is created midway and edited later, so those two cases
    // must keep their order.
    RunCases({
        {"an alias name selects its owning domain: creating it exists already", g_,
         [&](CXMLDataClass& p) {
             // The expected text names a itself although its alias was given: the lookup goes
             // through the alias to the owning domain, so an alias name cannot become a second
             // domain.
             DomainRecord d = Domain(aAlias_);
             return p.CreateDomain(d);
         },
         9, "Domain (" + a_.Name + ") already exists"},
        {"an invalid name", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain("NO SUCH");
             return p.CreateDomain(d);
         },
         8, "Domain name (no such) is not valid"},
        {"a domain administrator creates no domain", da_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(fresh);
             return p.CreateDomain(d);
         },
         2, kAccessDenied, domainsNamed + "'" + fresh + "'", 0},
        {"a global administrator does, in small letters", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(fresh);
             // The name goes in with capital letters and the query looks for the small ones, so
             // the row is found only if the operation converts it. The record passed in must also
             // come back with the new id.
             for (auto& ch : d.Name) ch = char(toupper(ch));
             return p.CreateDomain(d) && d.id != 0;
         },
         0, "", domainsNamed + "'" + fresh + "'", 1},
        {"renaming to its own name", g_,
         [&](CXMLDataClass& p) {
             // The first record says which domain is meant, the second holds the new values, and
             // the flags say which of those count. Keeping the same name is refused as a
             // duplicate, not passed over.
             DomainRecord d = Domain(a_.Name);
             DomainRecord change = Domain(a_.Name);
             return p.EditDomain(d, change, CXMLDataClass::kChangeName);
         },
         9, "Domain (" + a_.Name + ") already exists"},
        {"a domain administrator's user limit is dropped without a word", da_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(a_.Name);
             DomainRecord change;
             // Both changes are flagged but only nouvs arrives: the limit stays at -1, so the
             // query gives -1 + 10 * 1 = 9. Had the limit been taken, it would give 13.
             change.maxusers = 3;
             change.nouvs = 1;
             return p.EditDomain(d, change, CXMLDataClass::kChangeMaxUsers | CXMLDataClass::kChangeNoUvs);
         },
         0, "", "select maxusers + 10 * nouvs from domains where id=" + Id(a_.id), -1 + 10},
        {"a domain administrator renames nothing", da_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(a_.Name);
             DomainRecord change = Domain(renamed);
             return p.EditDomain(d, change, CXMLDataClass::kChangeName);
         },
         2, kAccessDenied, domainsNamed + "'" + renamed + "'", 0},
        {"nor edits a domain he does not administer", da_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(b_.Name);
             // Without any flag there is nothing to change, yet the caller's right to the domain
             // is still checked.
             return p.EditDomain(d, DomainRecord(), 0);
         },
         2, kOtherDomain},
        {"the global administrator's user limit holds", g_,
         [&](CXMLDataClass& p) {
             // Uses the domain created in the fourth case; the same flag that was dropped for da
             // takes effect for g.
             DomainRecord d = Domain(fresh);
             DomainRecord change;
             change.maxusers = 5;
             return p.EditDomain(d, change, CXMLDataClass::kChangeMaxUsers);
         },
         0, "", "select maxusers from domains where name='" + fresh + "'", 5},
        {"the caller's own domain is not deleted", g_,
         [&](CXMLDataClass& p) {
             // g is a global administrator and still may not do this, as he is himself a user of
             // a. The next case shows that the alias name leads to the same refusal.
             DomainRecord d = Domain(a_.Name);
             return p.DeleteDomain(d);
         },
         6, "Cannot delete domain of caller", "select count(*) from domains where id=" + Id(a_.id), 1},
        {"nor by its alias name", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(aAlias_);
             return p.DeleteDomain(d);
         },
         6, "Cannot delete domain of caller"},
        {"a domain administrator deletes no domain", v_,
         [&](CXMLDataClass& p) {
             // v administers b, which allows him to edit it but not to delete it.
             DomainRecord d = Domain(b_.Name);
             return p.DeleteDomain(d);
         },
         2, kAccessDenied},
        {"an unknown domain", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain("nowhere.invalid");
             return p.DeleteDomain(d);
         },
         8, kUnknownDomain + "nowhere.invalid"},
        {"a list check with an id", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(b_.Name);
             // The list check wants a domain named by its name alone. An id is refused even from a
             // global administrator and even when it fits the name.
             d.id = b_.id;
             return p.CheckListDomain(d);
         },
         8, "Invalid Domain"},
        {"a list check of a domain not administered", da_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(b_.Name);
             return p.CheckListDomain(d);
         },
         2, kOtherDomain},
        {"a list check of one's own", v_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(b_.Name);
             return p.CheckListDomain(d) && d.id == b_.id;
         },
         0, ""},
        {"an external administrator deletes a domain by its alias name", ext_,
         [&](CXMLDataClass& p) {
             // ext belongs to no domain, so the refusal for the caller's own domain does not apply
             // to him. The record comes back with the id of a, found through the alias.
             DomainRecord d = Domain(aAlias_);
             return p.DeleteDomain(d) && d.id == a_.id;
         },
         0, "", "select count(*) from domains where id=" + Id(a_.id), 0},
    });
}

TEST_F(AccountOperationsDb, UserCases) {
    const std::string usersOfFull =
        "select count(*) from users u join domainusers du on du.userid=u.id where du.domainid=" + Id(full_.id);
    const std::string newName = Unique("n");
    // Several cases build on others: newName is created and later deleted, and u moves to domain b
    // partway through, after which u@ in a no longer exists.
    RunCases({
        {"a full domain takes no new user", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("second", full_.Name);
             return p.CreateUser(u);
         },
         10, "Max Domain Users Reached", usersOfFull, 1},
        {"nor a re-addressed user within itself", g_,
         [&](CXMLDataClass& p) {
             // The user would stay in the same domain and the count would remain 1, yet the limit
             // refuses him: the check does not allow for the place he already holds.
             UserRecord u = User("only", full_.Name);
             UserRecord change = User("other", full_.Name);
             return p.EditUser(u, change, CXMLDataClass::kChangeAddress);
         },
         10, "Max Domain Users Reached", "select count(*) from users where mailbox='only' and id=" + Id(fullUser_), 1},
        {"an address in use", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name);
             return p.CreateUser(u);
         },
         9, "User Already Exists"},
        {"an address in use, named through the domain's alias name", da_,
         [&](CXMLDataClass& p) {
             // The alias name stands for a, so this is the same address as in the case before. The
             // count of 1 shows that no second user u was made.
             UserRecord u = User("u", aAlias_);
             return p.CreateUser(u);
         },
         9, "User Already Exists",
         "select count(*) from users u join domainusers du on du.userid=u.id where mailbox='u' and du.domainid=" +
             Id(a_.id),
         1},
        {"a user in a domain not administered", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User(newName, b_.Name);
             return p.CreateUser(u);
         },
         2, kOtherDomain},
        {"a new user without a password gets a random one", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User(newName, a_.Name);
             // Stops on a refusal before u.id is used; on success CreateUser has filled it in and
             // the stored row can be read. The new account must also be enabled although the
             // record did not ask for it.
             if (!p.CreateUser(u)) return false;
             UserRecord stored;
             return ReadUser(Db(), stored, u.id) && stored.Password.size() >= 8 && stored.isenabled == 1;
         },
         0, "", "select count(*) from users where mailbox='" + newName + "'", 1},
        {"an unknown user", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("ghost", a_.Name);
             return p.EditUser(u, UserRecord(), 0);
         },
         8, "User Does Not Exist (ghost@" + a_.Name + ")"},
        {"a domain administrator edits no global administrator of his domain", da_,
         [&](CXMLDataClass& p) {
             // g is a user of a, which da administers, but g's global rights outweigh that. The
             // refusal has its own text, different from the one for another domain's data.
             UserRecord u = User("g", a_.Name);
             UserRecord change;
             change.Password = "taken";
             return p.EditUser(u, change, CXMLDataClass::kChangePassword);
         },
         2, kGlobalAdminsAccount},
        {"nor deletes him", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("g", a_.Name);
             return p.DeleteUser(u);
         },
         2, kGlobalAdminsAccount, "select count(*) from users where id=" + Id(g_), 1},
        {"a domain administrator edits his fellow administrator", da_,
         [&](CXMLDataClass& p) {
             // Being an administrator of the same domain does not shield an account; only global
             // rights or a domain outside the caller's do.
             UserRecord u = User("db", a_.Name);
             UserRecord change;
             change.RealName = "Dee Bee";
             return p.EditUser(u, change, CXMLDataClass::kChangeName);
         },
         0, "", "select count(*) from users where realname='Dee Bee' and id=" + Id(da2_), 1},
        {"a user re-addresses nobody", u_,
         [&](CXMLDataClass& p) {
             // A user may edit his own account, as the next case shows, but not its address. The
             // refusal asks for an administrator instead of speaking of another domain.
             UserRecord u = User("u", a_.Name);
             UserRecord change = User("u2", a_.Name);
             return p.EditUser(u, change, CXMLDataClass::kChangeAddress);
         },
         2, kNeedsAdmin},
        {"a user disables himself, his other fields stay", u_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name);
             UserRecord change;
             // RealName is filled in but not flagged, so it must not be stored. The query gives 0
             // * 10 + 1 = 1 when the account is disabled and its name still empty; a stored
             // "ignored" would give 0, and an account still enabled 10 or more.
             change.isenabled = 0;
             change.RealName = "ignored";
             return p.EditUser(u, change, CXMLDataClass::kChangeEnabled);
         },
         0, "", "select isenabled * 10 + (case when realname = '' then 1 else 0 end) from users where id=" + Id(u_), 1},
        {"re-addressing onto an address in use", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name);
             UserRecord change = User("da", a_.Name);
             return p.EditUser(u, change, CXMLDataClass::kChangeAddress);
         },
         9, "User Already Exists"},
        {"re-addressing into another domain", g_,
         [&](CXMLDataClass& p) {
             // The account keeps its id and changes both mailbox and domain, which is why the
             // query ties the new address to the old id.
             UserRecord u = User("u", a_.Name);
             UserRecord change = User("moved", b_.Name);
             return p.EditUser(u, change, CXMLDataClass::kChangeAddress);
         },
         0, "",
         "select count(*) from users u join domainusers du on du.userid=u.id where mailbox='moved' and du.domainid=" +
             Id(b_.id) + " and u.id=" + Id(u_),
         1},
        {"a user deletes himself", v_,
         [&](CXMLDataClass& p) {
             // v administers b, so the right is there; what stops him is that the account is his
             // own.
             UserRecord u = User("v", b_.Name);
             return p.DeleteUser(u);
         },
         6, "Cannot delete logged in user", "select count(*) from users where id=" + Id(v_), 1},
        {"a domain administrator deletes a user of his domain", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User(newName, a_.Name);
             return p.DeleteUser(u);
         },
         0, "", "select count(*) from users where mailbox='" + newName + "'", 0},
        {"an empty mailbox", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("", a_.Name);
             return p.DeleteUser(u);
         },
         8, "Invalid Email Format"},
    });
}

TEST_F(AccountOperationsDb, AliasCases) {
    // Two names are needed because a new alias can create its domain: other must still be missing
    // after da's refusal, while missing comes into being for g.
    const std::string missing = Unique("missing") + ".test";
    const std::string other = Unique("other") + ".test";
    RunCases({
        {"an alias equal to a mailbox", g_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("da", a_.Name);
             return p.CheckNewAlias(alias);
         },
         8, "Alias Already Exists"},
        {"an alias in a missing domain: a domain administrator gets the domain's refusal", da_,
         [&](CXMLDataClass& p) {
             // The refusal is the one for creating a domain, since the alias would need one that
             // da may not create. The query confirms that nothing was left behind.
             UserRecord alias = User("x", other);
             return p.CheckNewAlias(alias);
         },
         2, kAccessDenied, "select count(*) from domains where name='" + other + "'", 0},
        {"a global administrator gets the domain created", g_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("x", missing);
             // The record comes back with the id of the domain just created, ready for the alias
             // to be written.
             return p.CheckNewAlias(alias) && alias.domainid != 0;
         },
         0, "", "select count(*) from domains where name='" + missing + "'", 1},
        {"an alias in a domain not administered", da_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("x", b_.Name);
             return p.CheckNewAlias(alias);
         },
         2, kOtherDomain},
        {"an empty alias", g_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("x", "");
             return p.CheckNewAlias(alias);
         },
         8, "Invalid Alias Format"},
        {"an existing alias leads to its user", da_,
         [&](CXMLDataClass& p) {
             // Writes the alias straight to the database, past the checks, then looks it up in
             // capitals. The record turns from the alias into its owner: id becomes u's and
             // Mailbox changes from "UU" to "u".
             if (!ReplaceUserAliases(Db(), u_, {"uu@" + a_.Name}, true)) return false;
             UserRecord alias = User("UU", a_.Name);
             return p.CheckAliasExists(alias) && alias.id == u_ && alias.Mailbox == "u";
         },
         0, ""},
        {"a missing alias", da_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("nobody", a_.Name);
             return p.CheckAliasExists(alias);
         },
         8, "Alias Does Not Exist"},
        {"an alias of a user not managed", da_,
         [&](CXMLDataClass& p) {
             // This address is v's mailbox and no alias is written for it. A caller without rights
             // in b hears about the domain and not whether the alias exists.
             UserRecord alias = User("v", b_.Name);
             return p.CheckAliasExists(alias);
         },
         2, kOtherDomain},
    });
}

TEST_F(AccountOperationsDb, AdministratorCases) {
    // Starts at 2, g and ext, and drops to 1 once g removes ext. The later expectations of 1
    // depend on that case having run.
    const std::string globals = "select count(*) from domainadmins where domainid=0";
    const std::string adminsOfA = "select count(*) from domainadmins where domainid=" + Id(a_.id);
    const std::string newExternal = Unique("new") + "@outside.test";
    const std::string movedExternal = Unique("moved") + "@outside.test";
    RunCases({
        {"an external administrator deletes himself", ext_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(ExternalEmail(ext_));
             return p.DeleteExternalAdmin(admin);
         },
         6, "The logged in user cannot delete their own account", "select count(*) from users where id=" + Id(ext_), 1},
        {"adding a holder again changes nothing", g_,
         [&](CXMLDataClass& p) {
             // da already holds the role; the call succeeds and the list stays at two rows instead
             // of gaining a duplicate.
             AdministratorRecord admin = Admin(Address("da", a_));
             DomainRecord d = Domain(a_.Name);
             return p.AddDomainAdmin(admin, d);
         },
         0, "", adminsOfA, 2},
        {"adding a user of another domain", g_,
         [&](CXMLDataClass& p) {
             // An administrator need not be a user of the domain: v lives in b. The query finds
             // both v and da2, so adding one holder did not replace the others.
             AdministratorRecord admin = Admin(Address("v", b_));
             DomainRecord d = Domain(aAlias_);
             return p.AddDomainAdmin(admin, d);
         },
         0, "", adminsOfA + " and userid in (" + Id(v_) + "," + Id(da2_) + ")", 2},
        {"removing oneself from the global list is a silent success", g_,
         [&](CXMLDataClass& p) {
             // Success here does not mean that the role is gone. The row stays, so g can go on as
             // caller for the rest of the table.
             AdministratorRecord admin = Admin(Address("g", a_));
             return p.RemoveGlobalAdmin(admin);
         },
         0, "", globals + " and userid=" + Id(g_), 1},
        {"removing another global administrator", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(ExternalEmail(ext_));
             return p.RemoveGlobalAdmin(admin);
         },
         0, "", globals, 1},
        {"removing one who holds no role", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(Address("u", a_));
             return p.RemoveGlobalAdmin(admin);
         },
         0, "", globals, 1},
        {"a domain administrator changes no global list", da_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(Address("u", a_));
             return p.AddGlobalAdmin(admin);
         },
         2, kAccessDenied, globals, 1},
        {"a domain administrator changes no other domain's list", da_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(Address("u", a_));
             DomainRecord d = Domain(b_.Name);
             return p.AddDomainAdmin(admin, d);
         },
         2, kOtherDomain},
        {"an unknown administrator", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin("nobody@outside.test");
             return p.AddGlobalAdmin(admin);
         },
         8, "Administrator does not exist"},
        {"an empty address", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin("");
             return p.AddGlobalAdmin(admin);
         },
         8, "Invalid email format"},
        {"a new external administrator gets a random password", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(newExternal);
             // CreateExternalAdmin fills in admin.id, which is needed to read the account's row;
             // externaladmins, which the query looks at, holds the address.
             if (!p.CreateExternalAdmin(admin)) return false;
             UserRecord stored;
             return ReadUser(Db(), stored, admin.id) && stored.Password.size() >= 8;
         },
         0, "", "select count(*) from externaladmins where email='" + newExternal + "'", 1},
        {"an external address in use", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(newExternal);
             return p.CreateExternalAdmin(admin);
         },
         9, "Administrator already exists"},
        {"a user's address is in use too", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(Address("u", a_));
             return p.CreateExternalAdmin(admin);
         },
         9, "Administrator already exists"},
        {"an alias through the domain's alias is in use too", g_,
         [&](CXMLDataClass& p) {
             // The leading blank, the capital letter and the alias name all have to be resolved
             // before the comparison; only then is this the address of u in domain a.
             AdministratorRecord admin = Admin(" U@" + aAlias_);
             return p.CreateExternalAdmin(admin);
         },
         9, "Administrator already exists", "select count(*) from externaladmins where email like 'u@%'", 0},
        {"a domain administrator creates no external administrator", da_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin("da-made@outside.test");
             return p.CreateExternalAdmin(admin);
         },
         2, kAccessDenied},
        {"a new address for an external administrator", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(newExternal);
             AdministratorRecord change = Admin(movedExternal);
             change.RealName = "Moved";
             // The two changes land in different tables, the name in users and the address in
             // externaladmins, so the query joins them. From here on newExternal is free again and
             // movedExternal is taken, which the next cases use.
             return p.EditExternalAdmin(admin, change, CXMLDataClass::kChangeAddress | CXMLDataClass::kChangeName);
         },
         0, "",
         "select count(*) from externaladmins ea join users u on u.id=ea.userid where u.realname='Moved' and "
         "email='" +
             movedExternal + "'",
         1},
        {"an external administrator takes no account's address", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(movedExternal);
             AdministratorRecord change = Admin(Address("u", a_));
             return p.EditExternalAdmin(admin, change, CXMLDataClass::kChangeAddress);
         },
         9, "Administrator already exists", "select count(*) from externaladmins where email='" + movedExternal + "'",
         1},
        {"an unknown external administrator", g_,
         [&](CXMLDataClass& p) {
             // This address belonged to an administrator until he was moved above. Even with no
             // flag set, the account has to be found.
             AdministratorRecord admin = Admin(newExternal);
             return p.EditExternalAdmin(admin, AdministratorRecord(), 0);
         },
         8, "Administrator Does Not Exist"},
        {"deleting an external administrator by a local user's address deletes the user", g_,
         [&](CXMLDataClass& p) {
             // The method also takes the address of an ordinary domain user and deletes that
             // account. The case comes late because the query on a's administrators above still
             // counts da2.
             AdministratorRecord admin = Admin(Address("db", a_));
             return p.DeleteExternalAdmin(admin) && admin.id == da2_;
         },
         0, "", "select count(*) from users where id=" + Id(da2_), 0},
        {"deleting an external administrator", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(ExternalEmail(bare_));
             return p.DeleteExternalAdmin(admin);
         },
         0, "", "select count(*) from users where id=" + Id(bare_), 0},
    });
}

// Changed accounts are re-read at their next request; a deleted domain
// re-reads every session at once.
// The one rule for an account, by caller and account: his own, any for a
// global administrator, else only an account whose every domain (as member
// or administrator) is the caller's and that holds no global rights.
TEST_F(AccountOperationsDb, TheAccountRule) {
    const int64_t ab = NewUser("ab", a_);     // administers a and b
    const int64_t extA = NewExternal("exta"); // administers a alone
    // Written from the account's side, one user with several domains, where SetUp writes one
    // domain with several users.
    WriteUserAdminDomains(Db(), ab, {a_.id, b_.id});
    WriteUserAdminDomains(Db(), extA, {a_.id});
    struct Case {
        const char* what;
        int64_t caller, account;
        bool allowed;
        int refusal = 0; // the pages' text when refused
    };
    // The caller da holds only a. The account ab fails on its second domain, b. ext and bare have
    // no domain at all, and that does not count as having every domain in the caller's hands, so
    // they are refused with 7650. A caller without any administrator role gets 7654 for each
    // account but his own.
    for (const Case& c : {
             Case{"his own account", da_, da_, true},
             Case{"a user of his domain", da_, u_, true},
             Case{"a fellow administrator of his domain", da_, da2_, true},
             Case{"an external administrator of his domain alone", da_, extA, true},
             Case{"a global administrator of his domain", da_, g_, false, 1142},
             Case{"an external global administrator", da_, ext_, false, 7650},
             Case{"an external administrator without a role", da_, bare_, false, 7650},
             Case{"an administrator of his domain and another", da_, ab, false, 7650},
             Case{"a user of another domain", da_, v_, false, 7650},
             Case{"a user, his own", u_, u_, true},
             Case{"a user, his administrator's", u_, da_, false, 7654},
             Case{"a user, a fellow user's", u_, fullUser_, false, 7654},
             Case{"a global administrator, another's", g_, ext_, true},
             Case{"a global administrator, one of two domains", g_, ab, true},
             Case{"no account", da_, 0, false},
         }) {
        SCOPED_TRACE(c.what);
        webtest::TestRequest request("POST", "view=xmlrpc", {}, {}, &Db(), &program_.Get());
        request.data.User().userId = c.caller;
        request.data.User().Load(Db());
        Page page(request.data);
        EXPECT_EQ(page.MayAccessAccount(c.account), c.allowed);
        // The pages' check asks the same rule and says why it refuses.
        std::string error;
        // RequireAccessToUser refuses by throwing, so a text left empty means that it let the
        // caller through.
        try {
            page.RequireAccessToUser(c.account);
        } catch (const CExceptObj& e) {
            error = e.message.c_str();
        }
        // The two checks differ for id 0: MayAccessAccount says no, while RequireAccessToUser does
        // not throw. Passing the second therefore does not prove that there is an account.
        EXPECT_EQ(error.empty(), c.allowed || c.account == 0) << error;
        EXPECT_EQ(error, c.refusal == 0 ? "" : page.GetLanguageText(c.refusal));
    }
}

// A domain administrator's way to a global administrator's mail: an alias,
// on any of the paths that give or change one, is refused and writes
// nothing; the same on his users goes through.
TEST_F(AccountOperationsDb, AliasesOfAGlobalAdministratorAreNotADomainAdministrators) {
    // The alias is written past the checks. The count of 1 in the first case shows that the
    // refused call neither added nor removed one.
    ASSERT_TRUE(ReplaceUserAliases(Db(), g_, {"gee@" + a_.Name}, true));
    const std::string aliases = "select count(*) from aliases where userid=" + Id(g_);
    RunCases({
        {"CreateAlias's check of the user", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("g", a_.Name);
             return p.CheckUserExists(u);
         },
         2, kGlobalAdminsAccount, aliases, 1},
        {"EditAlias's and DeleteAlias's check of the alias", da_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("gee", a_.Name);
             return p.CheckAliasExists(alias);
         },
         2, kGlobalAdminsAccount},
        {"the user page's alias check", da_,
         [&](CXMLDataClass& p) {
             UserRecord owner;
             // This check takes the owner as a record with his id and domain, not an address to
             // look up, so both are set by hand.
             owner.id = g_;
             owner.domainid = a_.id;
             return p.CheckAliasChange("da-drop@" + a_.Name, owner);
         },
         2, kGlobalAdminsAccount},
        {"a user of his domain", da_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name);
             UserRecord owner;
             owner.id = u_;
             owner.domainid = a_.id;
             // The counterpart to the refusals: the same two checks pass for an account without
             // global rights, so it is not the caller's rank alone that stops them.
             return p.CheckUserExists(u) && p.CheckAliasChange("uu@" + a_.Name, owner);
         },
         0, ""},
        {"the global administrator himself", g_,
         [&](CXMLDataClass& p) {
             UserRecord alias = User("gee", a_.Name);
             return p.CheckAliasExists(alias) && alias.id == g_;
         },
         0, ""},
    });
}

TEST_F(AccountOperationsDb, SessionsOfChangedAccountsAreMarked) {
    // The request of each case is built on the same program_, so the operations act on the very
    // table that the test watches.
    CSessionMap& map = program_.Sessions();
    auto logOn = [&](int64_t id, char letter) {
        UserSession user;
        user.userId = id;
        user.Load(Db());
        BrowserSession browser;
        browser.userId = id;
        // Makes a session id of sixteen equal letters, "UUUUUUUUUUUUUUUU" for u, which the cases
        // rebuild to ask whether that session is still live.
        map.Create(std::string(16, letter), user, browser);
    };
    // True needs both a session still in the table and its mark. False can also mean that the
    // session is gone, so it says something only about an account that is still logged on.
    auto changed = [&](int64_t id) {
        UserSession found;
        return map.FindUser(id, found) && found.changed;
    };
    for (auto [id, letter] : {std::pair{u_, 'U'}, {ext_, 'E'}, {da_, 'D'}, {v_, 'V'}, {fullUser_, 'F'}})
        logOn(id, letter);
    // For u and ext the plain edit comes first because it expects a session to mark; the new
    // password then ends that session. The calls come from g, who has no session in the table
    // himself.
    RunCases({
        {"an edited user", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name);
             // No field is changed, yet the session is marked. It stays live, and da's session is
             // untouched.
             return p.EditUser(u, UserRecord(), 0) && changed(u_) && !changed(da_) && map.IsLive(std::string(16, 'U'));
         },
         0, ""},
        {"an edited external administrator", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(ExternalEmail(ext_));
             return p.EditExternalAdmin(admin, AdministratorRecord(), 0) && changed(ext_);
         },
         0, ""},
        {"a user's new password logs him off", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("u", a_.Name), change;
             change.Password = "another-secret";
             return p.EditUser(u, change, CXMLDataClass::kChangePassword) && !map.IsLive(std::string(16, 'U'));
         },
         0, ""},
        {"an external administrator's new password logs him off", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(ExternalEmail(ext_)), change;
             change.Password = "another-secret";
             return p.EditExternalAdmin(admin, change, CXMLDataClass::kChangePassword) &&
                    !map.IsLive(std::string(16, 'E'));
         },
         0, ""},
        {"an administrator whose role went", g_,
         [&](CXMLDataClass& p) {
             AdministratorRecord admin = Admin(Address("da", a_));
             DomainRecord d = Domain(a_.Name);
             // The first case found da's session without a mark and nothing since has changed his
             // account, so the mark comes from losing the role.
             return p.RemoveDomainAdmin(admin, d) && changed(da_);
         },
         0, ""},
        {"a deleted user", g_,
         [&](CXMLDataClass& p) {
             UserRecord u = User("v", b_.Name);
             // A deleted user's session is still in the table and only carries the mark, unlike
             // the sessions of a deleted domain below.
             return p.DeleteUser(u) && changed(v_);
         },
         0, ""},
        {"a deleted domain logs its users off", g_,
         [&](CXMLDataClass& p) {
             DomainRecord d = Domain(full_.Name);
             UserSession found;
             // Checked both by account and by session id: the session is taken out of the table,
             // not just marked.
             return p.DeleteDomain(d) && !map.FindUser(fullUser_, found) && !map.IsLive(std::string(16, 'F'));
         },
         0, ""},
    });
}

} // namespace
