// Users, aliases, the log-on look-up and the user search against the real
// server.
#include "database/connection/MessageCodes.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace {

// Drives the user functions of the directory and checks both what they return and what they leave
// in the tables. Most tests build their domains and users through NewDomain and NewUser; the
// domain names come from Unique, so that plain mailboxes such as "ann" can repeat from test to
// test in the shared database. Direct SQL sets up states or counts the rows afterwards. Order
// matters within a test: a user needs the id of its domain, and aliases and administrator rights
// need the id of their user.
class UsersData : public dbtest::SharedDatabaseTest {
protected:
    // The record is returned after the write because WriteDomain fills in its id, which callers
    // pass on as d.id. With the default of -1 several users fit into one domain.
    DomainRecord NewDomain(int64_t maxusers = -1) {
        DomainRecord d;
        d.Name = Unique("dom") + ".test";
        d.maxusers = maxusers;
        EXPECT_TRUE(WriteDomain(Db(), d, 0)) << Db().LastError();
        return d;
    }
    // An id of 0 asks WriteUser for a new row and is replaced by that row's id. A refused write
    // fails the test without ending it, so callers that depend on the user may still run on.
    int64_t NewUser(const DomainRecord& d, const std::string& mailbox, const std::string& password = "pw",
                    WelcomeMessageSender welcome = nullptr) {
        UserRecord u;
        u.Mailbox = mailbox;
        u.Password = password;
        u.RealName = "Real " + mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, u, d.id, welcome)) << Db().LastError();
        return id;
    }
};

TEST_F(UsersData, DomainLimitAdmitsTwoAndRefusesTheThird) {
    const auto d = NewDomain(2);
    EXPECT_NE(NewUser(d, "one"), 0);
    EXPECT_NE(NewUser(d, "two"), 0);
    UserRecord third;
    third.Mailbox = "three";
    int64_t id = 0;
    // Two users fill the limit of 2, so the third write must fail, leave the id at 0 and add no
    // domain link.
    EXPECT_FALSE(WriteUser(Db(), id, third, d.id));
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Int("select count(*) from domainusers where domainid=?", d.id), 2);

    // An invalid cache row does not count, and making it valid must fit.
    const auto open = NewDomain(1);
    UserRecord cached;
    cached.Mailbox = "cached";
    cached.isvalid = 0;
    int64_t cachedId = 0;
    ASSERT_TRUE(WriteUser(Db(), cachedId, cached, open.id));
    EXPECT_NE(NewUser(open, "real"), 0);
    // The limit is 1 and "real" already takes that place. Making the cache row valid would give
    // two valid users, so rewriting an existing id is refused just as a new user would be.
    cached.isvalid = 1;
    EXPECT_FALSE(WriteUser(Db(), cachedId, cached, open.id));
}

TEST_F(UsersData, WriteAndReadBack) {
    const auto d = NewDomain();
    UserRecord u;
    u.Mailbox = "MiXed";
    u.Password = "Geheim";
    u.Comment = "note";
    int64_t id = 0;
    ASSERT_TRUE(WriteUser(Db(), id, u, d.id));
    // WriteUser changes the record it is given: the mailbox is lowered and the domain id filled
    // in, so the caller holds what was stored.
    EXPECT_EQ(u.Mailbox, "mixed");
    EXPECT_EQ(u.domainid, d.id);
    EXPECT_NE(Int("select count(*) from users where id=? and pwd<>'Geheim'", id), 0); // scrambled

    UserRecord back;
    ASSERT_TRUE(ReadUser(Db(), back, id));
    EXPECT_EQ(back.Mailbox, "mixed");
    EXPECT_EQ(back.Password, "Geheim");
    EXPECT_EQ(back.Comment, "note");
    EXPECT_EQ(back.datetime.ToUnixTime(), u.datetime.ToUnixTime());

    UserRecord found;
    found.Mailbox = "MIXED";
    ASSERT_TRUE(FindUser(Db(), found, d.id));
    EXPECT_EQ(found.id, id);
    EXPECT_EQ(found.Mailbox, "mixed");

    // Rewriting keeps exactly one domain link.
    Exec("insert into domainusers (domainid, userid) values (" + std::to_string(d.id) + "," + std::to_string(id) + ")");
    // The row inserted above gives the user a second link to the same domain. The rewrite must
    // bring the two down to one.
    ASSERT_TRUE(WriteUser(Db(), id, u, d.id));
    EXPECT_EQ(Int("select count(*) from domainusers where userid=?", id), 1);
    EXPECT_EQ(GetUserDomainId(Db(), id), d.id);
}

// The recipient look-ups run on statements the connection keeps prepared:
// each call reads the rows as they are now, also after the connection was
// attached anew.
TEST_F(UsersData, RecipientLookupsReadTheRowsOfEachCall) {
    const auto d = NewDomain();
    const std::string alias = Unique("later") + ".test";
    const std::string mailbox = Unique("later");
    struct Look {
        const char* name;
        std::function<bool()> found;
    };
    // Each look-up builds a fresh record on every call, so that nothing left from an earlier
    // answer can pass for a new one.
    const Look looks[] = {
        {"domain by alias", [&] {
             DomainRecord r;
             return FindDomain(Db(), r, alias) && r.id == d.id;
         }},
        {"user", [&] {
             UserRecord r;
             r.Mailbox = mailbox;
             return FindUser(Db(), r, d.id) && r.Mailbox == mailbox;
         }},
    };
    // This round of misses comes before the rows are written: a statement that kept its first
    // answer would fail the next round.
    for (const Look& look : looks) EXPECT_FALSE(look.found()) << look.name << " before the rows exist";
    ASSERT_TRUE(WriteDomainAliases(Db(), d.id, {alias}));
    const int64_t user = NewUser(d, mailbox);
    for (const Look& look : looks) EXPECT_TRUE(look.found()) << look.name << " once the rows exist";
    // Prepared statements belong to the attachment they were made on, so the round after this one
    // passes only if they are prepared again.
    Db().Handle()->Disconnect();
    Db().Handle()->Connect();
    for (const Look& look : looks) EXPECT_TRUE(look.found()) << look.name << " on the new attachment";
    // An empty list takes all aliases from the domain. The delete below names only the link row,
    // so a user without a domain link must no longer be found in that domain.
    ASSERT_TRUE(WriteDomainAliases(Db(), d.id, {}));
    Exec("delete from domainusers where userid=" + std::to_string(user));
    for (const Look& look : looks) EXPECT_FALSE(look.found()) << look.name << " once the rows are gone";
}

TEST_F(UsersData, PasswordTooLongForItsColumnIsRefused) {
    const auto d = NewDomain();
    UserRecord u;
    u.Mailbox = "long";
    u.Password = std::string(40, 'x');
    int64_t id = 0;
    EXPECT_FALSE(WriteUser(Db(), id, u, d.id));
    EXPECT_EQ(id, 0);
    EXPECT_NE(Db().LastError().find("too long"), std::string::npos);

    const int64_t ok = NewUser(d, "short");
    // The refused attempt comes before the good one, so reading back "fits" also shows that a
    // refusal does not keep the row from taking a new password.
    EXPECT_FALSE(WriteUserPassword(Db(), ok, std::string(300, 'y')));
    EXPECT_TRUE(WriteUserPassword(Db(), ok, "fits"));
    UserRecord back;
    ASSERT_TRUE(ReadUser(Db(), back, ok));
    EXPECT_EQ(back.Password, "fits");
}

TEST_F(UsersData, AddressLookupThroughDomainAliasAndUserAlias) {
    const auto d = NewDomain();
    const int64_t ann = NewUser(d, "ann");
    const std::string aliasDomain = Unique("Alias") + ".TEST";
    // The alias goes in with blanks around it and in mixed case. The look-ups below use the
    // mixed-case and the lowered form without blanks, so both depend on the alias being trimmed
    // and on case being ignored.
    ASSERT_TRUE(WriteDomainAliases(Db(), d.id, {"  " + aliasDomain + " "}));
    std::string lowered = aliasDomain;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);

    DomainRecord viaAlias;
    ASSERT_TRUE(FindDomain(Db(), viaAlias, aliasDomain));
    EXPECT_EQ(viaAlias.id, d.id);
    // A domain found by its alias reports its own name, not the alias that was asked for.
    EXPECT_EQ(viaAlias.Name, d.Name);
    EXPECT_EQ(FindDomainId(Db(), lowered), d.id);

    UserRecord r;
    // Two steps meet here: the alias leads to the domain, and "Ann" matches the mailbox "ann"
    // despite its capital.
    ASSERT_TRUE(FindUserByAddress(Db(), "Ann@" + aliasDomain, r));
    EXPECT_EQ(r.id, ann);
    EXPECT_EQ(r.domainid, d.id);

    // An alias without "@" belongs to the domain passed in, so "info" is found, and later listed,
    // as info@ followed by d.Name.
    ASSERT_TRUE(WriteUserAliases(Db(), {"info"}, ann, d, false));
    UserRecord byAlias;
    ASSERT_TRUE(FindUserByAddress(Db(), "info@" + d.Name, byAlias));
    EXPECT_EQ(byAlias.id, ann);
    EXPECT_FALSE(FindUserByAddress(Db(), "no-at-sign", byAlias));

    // A user found not to exist resolves through none of the branches.
    const int64_t gone = NewUser(d, "gone");
    const DomainRecord other = NewDomain();
    ASSERT_TRUE(WriteUserAliases(Db(), {"gone@" + other.Name}, gone, d, false));
    // Only the validity changes; the alias in the other domain was written before. Both ways to
    // the user must close, that alias as well as its own mailbox.
    WriteUserIsValid(Db(), gone, 0);
    UserRecord invalid;
    EXPECT_FALSE(FindUserByAddress(Db(), "gone@" + other.Name, invalid));
    EXPECT_FALSE(FindUserByAddress(Db(), "gone@" + d.Name, invalid));

    std::vector<std::string> aliases;
    ASSERT_TRUE(GetUserAliases(Db(), ann, aliases));
    EXPECT_EQ(aliases, std::vector<std::string>{"info@" + d.Name});
}

TEST_F(UsersData, AliasesAreTrimmedLoweredAndSkippedForUnknownDomains) {
    const auto d = NewDomain();
    const int64_t bob = NewUser(d, "bob");
    // Of three aliases two are stored. " Sales @ " loses its blanks and its capital, "Plain" has
    // no "@" and so takes the domain's name but keeps its capital, and the one in an unknown
    // domain is left out without failing the call.
    ASSERT_TRUE(WriteUserAliases(Db(), {" Sales @ " + d.Name + " ", "Plain", "x@unknown-" + d.Name}, bob, d, false));
    std::vector<std::string> aliases;
    ASSERT_TRUE(GetUserAliases(Db(), bob, aliases));
    // The list comes back sorted and not in the order given: "Plain" stands before "sales".
    EXPECT_EQ(aliases, (std::vector<std::string>{"Plain@" + d.Name, "sales@" + d.Name}));
    // No domain is passed here, yet the bare "only" still lands in the user's own domain, and the
    // two earlier aliases are gone.
    ASSERT_TRUE(ReplaceUserAliases(Db(), bob, {"only"}, false));
    aliases.clear();
    ASSERT_TRUE(GetUserAliases(Db(), bob, aliases));
    EXPECT_EQ(aliases, std::vector<std::string>{"only@" + d.Name});
}

TEST_F(UsersData, AliasOfAnotherMailboxMergesThatUser) {
    const auto d = NewDomain();
    const int64_t owner = NewUser(d, "owner");
    const int64_t other = NewUser(d, "other");
    const std::string o = std::to_string(other);
    const std::string initial = std::to_string(kMsgInitial);
    // These rows give the other user one thing of each kind that has to move: a message to it, a
    // message from it, a list entry, a filter and an alias.
    Exec("insert into messages (touserid, todomainid, state) values (" + o + ", 0, " + initial + ")");
    Exec("insert into messages (fromuserid, fromdomainid, state) values (" + o + ", 0, " + initial + ")");
    Exec("insert into lists (ownerid, listtype, val) values (" + o + ", 20, 'a@b.c')");
    Exec("insert into filters (ownerid, scope, editor, name) values (" + o + ", 3, 0, 'mine')");
    Exec("insert into aliases (userid, domainid, mailbox) values (" + o + ", " + std::to_string(d.id) + ", 'old')");

    // The alias names the mailbox of an existing user, so the write takes that user over. Its row
    // disappears, its rows pass to the owner, and both its old alias and its former mailbox become
    // aliases of the owner.
    ASSERT_TRUE(WriteUserAliases(Db(), {"other@" + d.Name}, owner, d, false)) << Db().LastError();
    EXPECT_EQ(Int("select count(*) from users where id=?", other), 0);
    EXPECT_EQ(Int("select count(*) from messages where touserid=? or fromuserid=?", owner, owner), 2);
    EXPECT_EQ(Int("select count(*) from lists where ownerid=? and listtype=20", owner), 1);
    EXPECT_EQ(Int("select count(*) from filters where ownerid=? and scope=3", owner), 1);
    std::vector<std::string> aliases;
    ASSERT_TRUE(GetUserAliases(Db(), owner, aliases));
    EXPECT_EQ(aliases, (std::vector<std::string>{"old@" + d.Name, "other@" + d.Name}));
}

TEST_F(UsersData, MergingAnAdministratorNeedsAGlobalAdministrator) {
    const auto d = NewDomain();
    const int64_t owner = NewUser(d, "plain");
    const int64_t admin = NewUser(d, "admin");
    WriteUserAdminDomains(Db(), admin, {d.id});

    ASSERT_TRUE(WriteUserAliases(Db(), {"first"}, owner, d, false));
    // The last argument decides whether an administrator may be merged: false here, true in the
    // call further down. "second" stands before the refused alias, so its absence afterwards shows
    // that the whole write was undone and not just the failing entry.
    EXPECT_FALSE(WriteUserAliases(Db(), {"second", "admin@" + d.Name}, owner, d, false));
    EXPECT_NE(Db().LastError().find("administrator"), std::string::npos);
    // Nothing of the refused write is kept: the administrator stays, rights unchanged.
    EXPECT_EQ(Int("select count(*) from users where id=?", admin), 1);
    EXPECT_FALSE(IsDomainAdmin(Db(), owner, d.id));
    std::vector<std::string> aliases;
    GetUserAliases(Db(), owner, aliases);
    EXPECT_EQ(aliases, std::vector<std::string>{"first@" + d.Name});

    ASSERT_TRUE(WriteUserAliases(Db(), {"admin@" + d.Name}, owner, d, true));
    EXPECT_EQ(Int("select count(*) from users where id=?", admin), 0);
    // The rights move with the merge: the owner did not administer the domain before this write
    // and does now.
    EXPECT_TRUE(IsDomainAdmin(Db(), owner, d.id));
}

TEST_F(UsersData, LogOnLookupFlags) {
    const auto d = NewDomain();
    const int64_t local = NewUser(d, "local", "lpw");
    ASSERT_TRUE(WriteUserAliases(Db(), {"nick"}, local, d, false));
    const int64_t disabled = NewUser(d, "off");
    ASSERT_TRUE(WriteUserIsEnabled(Db(), disabled, 0));
    const int64_t domainAdmin = NewUser(d, "dadmin");
    WriteUserAdminDomains(Db(), domainAdmin, {d.id});

    UserRecord ext;
    ext.Mailbox = "external";
    ext.Password = "epw";
    int64_t extId = 0;
    // Domain 0 leaves this user without a domain of its own, so it logs on with the outside
    // address written below.
    ASSERT_TRUE(WriteUser(Db(), extId, ext, 0));
    const std::string extMail = Unique("boss") + "@outside.test";
    ASSERT_TRUE(WriteExternalAdminEmailAddr(Db(), extId, extMail));
    // Rights on domain 0 make a global administrator; the table below expects both administrator
    // flags for this user, while "dadmin", with rights on one domain, gets only the first.
    WriteUserAdminDomains(Db(), extId, {0});

    struct Case {
        std::string email, mailbox, domain;
        int64_t id;
        int16_t local, admin, global;
        const char* password;
    };
    // The three numbers after the id are the local, administrator and global administrator flags.
    // The alias "nick" must answer with the account and password of "local", and the disabled user
    // is the one case that expects no account.
    const Case cases[] = {
        {"local@" + d.Name, "local", d.Name, local, 1, 0, 0, "lpw"},
        {"nick@" + d.Name, "nick", d.Name, local, 1, 0, 0, "lpw"},
        {"dadmin@" + d.Name, "dadmin", d.Name, domainAdmin, 1, 1, 0, "pw"},
        {extMail, "", "", extId, 0, 1, 1, "epw"},
        {"off@" + d.Name, "off", d.Name, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        AuthLoginResult r;
        // The call returns 0 for the disabled user too, so its result does not tell whether an
        // account was found; only userId does.
        ASSERT_EQ(AuthLogin(Db(), c.email, c.mailbox, c.domain, r), 0) << c.email;
        EXPECT_EQ(r.userId, c.id) << c.email;
        EXPECT_EQ(r.isLocal, c.local) << c.email;
        EXPECT_EQ(r.isAdmin, c.admin) << c.email;
        EXPECT_EQ(r.isGlobalAdmin, c.global) << c.email;
        if (c.id) {
            EXPECT_EQ(r.password, c.password) << c.email;
        }
    }
    std::string pw;
    // The password look-up follows the same rules: an alias in capitals leads to the account, and
    // the disabled user gets no answer.
    EXPECT_TRUE(ReadUserPassword(Db(), pw, "NICK", d.id));
    EXPECT_EQ(pw, "lpw");
    EXPECT_FALSE(ReadUserPassword(Db(), pw, "off", d.id));
}

// The SMTP log-on's look-up answers the account whose password it gives:
// by its own mailbox, or by an alias mailbox made in another domain; a
// user's own mailbox comes before another user's alias of the same name.
TEST_F(UsersData, SmtpLogOnLookupAnswersTheAccountWithItsPassword) {
    const auto own = NewDomain();
    const auto elsewhere = NewDomain();
    const int64_t c1 = NewUser(own, "c1", "c1pw");
    const int64_t shadow = NewUser(own, "shadow", "shadowpw");
    ASSERT_TRUE(WriteUserAliases(Db(), {"cx1@" + elsewhere.Name}, c1, own, true));
    ASSERT_TRUE(WriteUserAliases(Db(), {"c1@" + elsewhere.Name}, shadow, own, true));
    struct Case {
        const char* mailbox;
        int64_t domainId;
        int64_t id;
        const char* password;
    };
    // In its own domain "c1" is both the mailbox of c1 and the alias mailbox of shadow, and c1's
    // password must win. "CX1" is found there too, although that alias was made in the other
    // domain. Asked for in the other domain it finds nothing, since c1 is no member there.
    const Case cases[] = {
        {"c1", own.id, c1, "c1pw"},
        {"CX1", own.id, c1, "c1pw"},
        {"cx1", elsewhere.id, 0, ""},
        {"nobody", own.id, 0, ""},
    };
    for (const Case& c : cases) {
        // Both outputs start empty for each case, so a miss must leave the id at 0 and the
        // password blank.
        std::string password;
        int64_t id = 0;
        EXPECT_EQ(ReadUserPassword(Db(), password, c.mailbox, c.domainId, &id), c.id != 0) << c.mailbox;
        EXPECT_EQ(id, c.id) << c.mailbox;
        EXPECT_EQ(password, c.password) << c.mailbox;
    }
}

// Every log-on look-up reads a name in one form: lower-cased, without the
// blanks around it and around its "@"; a blank inside a mailbox stays, so
// that it names no other mailbox.
TEST(LogonNameForm, DropsTheBlanksAroundTheNameAndItsAtOnly) {
    // A tab counts as a blank. With two "@" the blanks go around each of them, so "a @b@ c"
    // becomes "a@b@c", and a name made of blanks alone becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"ann@a.example", "ann@a.example"},
        {" ann@a.example ", "ann@a.example"},
        {"\tANN @ A.Example  ", "ann@a.example"},
        {"ann ", "ann"},
        {" a b@a.example", "a b@a.example"},
        {"a @b@ c", "a@b@c"},
        {"  ", ""},
    };
    for (const auto& [typed, form] : cases) EXPECT_EQ(LogonNameForm(typed), form) << "'" << typed << "'";
}

// The web's and the SMTP log-on's look-ups find the account under every
// spelling of its name.
TEST_F(UsersData, LogOnLookupsReadEverySpellingOfAName) {
    const auto d = NewDomain();
    const int64_t ann = NewUser(d, "ann", "annpw");
    const std::string spellings[] = {"ann", " ann", "ann ", "\tANN  "};
    for (const std::string& mailbox : spellings) {
        SCOPED_TRACE("'" + mailbox + "'");
        AuthLoginResult r;
        // The spelling goes in twice, inside the address and as the separate mailbox, and the
        // domain carries blanks in both places, so the look-up has to clean each argument it uses.
        ASSERT_EQ(AuthLogin(Db(), mailbox + "@ " + d.Name, mailbox, " " + d.Name + " ", r), 0);
        EXPECT_EQ(r.userId, ann);
        std::string password;
        int64_t id = 0;
        EXPECT_TRUE(ReadUserPassword(Db(), password, mailbox, d.id, &id));
        EXPECT_EQ(id, ann);
    }
}

TEST_F(UsersData, DomainAdministratorSearchSeesOnlyItsDomains) {
    const auto mine = NewDomain();
    const auto theirs = NewDomain();
    NewUser(mine, "alice");
    NewUser(mine, "albert");
    NewUser(theirs, "alfred");
    const int64_t admin = NewUser(mine, "zed");
    WriteUserAdminDomains(Db(), admin, {mine.id});

    std::vector<UserRecord> page;
    int64_t total = 0;
    // "al" fits alice, albert and alfred, but the administrator has rights on the first domain
    // only, so alfred drops out and the total is 2. The page is ordered by mailbox, not by
    // creation.
    ASSERT_TRUE(SearchUsersPage(Db(), page, false, admin, 10, 0, total, "al"));
    EXPECT_EQ(total, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].Mailbox, "albert");
    EXPECT_EQ(page[1].Mailbox, "alice");
    for (const auto& u : page) EXPECT_EQ(u.domainid, mine.id);

    page.clear();
    // Without a search text the total is 3, because the administrator "zed" is itself a user of
    // the domain.
    ASSERT_TRUE(SearchUsersPage(Db(), page, false, admin, 10, 0, total, ""));
    EXPECT_EQ(total, 3);

    page.clear();
    // The argument that is now true lifts the limit to the administrator's domains: the user of
    // the other domain is found by its full address.
    ASSERT_TRUE(SearchUsersPage(Db(), page, true, admin, 10, 0, total, "alfred@" + theirs.Name));
    EXPECT_EQ(total, 1);

    page.clear();
    // Asks for 2 rows after skipping 1. In order the domain holds albert, alice and zed, so the
    // page starts with alice, while the total still counts all three.
    ASSERT_TRUE(ReadDomainUsersPage(Db(), page, mine.id, 2, 1, total));
    EXPECT_EQ(total, 3);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].Mailbox, "alice");
}

// CountWelcome is passed by its address and has no object to record into, so it keeps its findings
// in these globals. A test must reset the counter before its first write.
int g_welcomes = 0;
std::string g_welcomeDomain;
void CountWelcome(const UserRecord& user, CSmtpDB&) {
    ++g_welcomes;
    g_welcomeDomain = user.DomainName;
}

TEST_F(UsersData, WelcomeMessageOnlyForNewOrNewlyValidUsersWhenTheDomainAsks) {
    const auto quiet = NewDomain();
    const auto welcoming = NewDomain();
    // The setting exists for one domain only, so the same NewUser call sends nothing in the quiet
    // domain and one message in the other.
    Exec("insert into settings (domainid, section, name, val) values (" + std::to_string(welcoming.id) +
         ", 'UserOptions', 'SendWelcomeMsg', '1')");
    g_welcomes = 0;
    NewUser(quiet, "nobody", "pw", &CountWelcome);
    EXPECT_EQ(g_welcomes, 0);
    const int64_t hello = NewUser(welcoming, "hello", "pw", &CountWelcome);
    EXPECT_EQ(g_welcomes, 1);
    // NewUser never sets DomainName, so WriteUser must have filled it in before it called the
    // sender.
    EXPECT_EQ(g_welcomeDomain, welcoming.Name);

    UserRecord again;
    ASSERT_TRUE(ReadUser(Db(), again, hello));
    int64_t id = hello;
    ASSERT_TRUE(WriteUser(Db(), id, again, welcoming.id, &CountWelcome)); // already valid: no second message
    // An invalid row is written silently, which keeps the count at 1. The write that makes it
    // valid raises the count to 2, although the row is not new by then.
    UserRecord cached;
    cached.Mailbox = "later";
    cached.isvalid = 0;
    int64_t cachedId = 0;
    ASSERT_TRUE(WriteUser(Db(), cachedId, cached, welcoming.id, &CountWelcome));
    EXPECT_EQ(g_welcomes, 1);
    cached.isvalid = 1;
    ASSERT_TRUE(WriteUser(Db(), cachedId, cached, welcoming.id, &CountWelcome)); // becomes valid
    EXPECT_EQ(g_welcomes, 2);
}

TEST_F(UsersData, ExpiredCacheRowsArePruned) {
    const auto d = NewDomain();
    const int64_t keep = NewUser(d, "keep");
    UserRecord cached;
    cached.Mailbox = "cache";
    cached.isvalid = 0;
    int64_t cachedId = 0;
    ASSERT_TRUE(WriteUser(Db(), cachedId, cached, d.id));
    // Both rows are set back by two days, which leaves validity as the difference that counts: the
    // cache row must go and the valid user of the same age must stay.
    Exec("update users set datetime = dateadd(-2 day to current_timestamp) where id in (" + std::to_string(keep) + "," +
         std::to_string(cachedId) + ")");
    ASSERT_TRUE(RemoveExpiredUsers(Db()));
    EXPECT_EQ(Int("select count(*) from users where id=?", cachedId), 0);
    EXPECT_EQ(Int("select count(*) from users where id=?", keep), 1);
}

} // namespace
