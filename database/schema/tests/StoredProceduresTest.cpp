// The stored procedures' edge cases, run against the engine.
#include "database/connection/MessageCodes.h"
#include "database/schema/StoredProcedures.h"
#include "database/schema/tests/DbFixture.h"

#include <gtest/gtest.h>

namespace {

// The fixture gives the tests below a login helper and a small set of accounts. AddPeople must run
// before AuthLogin can find anyone; the tests that don't call it start from empty tables and put
// in their own rows.
class StoredProceduresTest : public dbtest::FreshDatabaseTest {
protected:
    struct Login {
        std::int64_t id;
        std::string realname;
        int islocal, isadmin, isglobaladmin;
    };
    // Binds e-mail, mailbox name and domain name in that order and picks output columns 1, 2, 4, 5
    // and 6; column 3 is passed over. Each call opens its own transaction, so a login sees the
    // rows a test has added since the last one.
    Login AuthLogin(const std::string& email, const std::string& name, const std::string& dmn) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("execute procedure auth_login ?,?,?");
        st.Set(1, email);
        st.Set(2, name);
        st.Set(3, dmn);
        st.Execute();
        return {st.GetInt64(1), st.GetString(2), st.GetInt16(4), st.GetInt16(5), st.GetInt16(6)};
    }

    // Users: 1 enabled+valid in a.example (mailbox "ann"), 2 disabled ("bob"),
    // 3 not valid ("cat"), each with an alias "<mailbox>-alias"; 4 external admin.
    void AddPeople() {
        Exec("insert into domains (id, name) values (1, 'a.example')");
        Exec("insert into users (id, mailbox, realname, pwd, isenabled, isvalid) values (1, 'ann', 'Ann', 'p1', 1, 1)");
        Exec("insert into users (id, mailbox, realname, pwd, isenabled, isvalid) values (2, 'bob', 'Bob', 'p2', 0, 1)");
        Exec("insert into users (id, mailbox, realname, pwd, isenabled, isvalid) values (3, 'cat', 'Cat', 'p3', 1, 0)");
        Exec("insert into users (id, mailbox, realname, pwd, isenabled, isvalid) values (4, 'ext', 'Ext', 'p4', 1, 1)");
        // Stops at 3 so that user 4 gets neither a domain nor an alias and can be reached only
        // through the externaladmins row.
        for (int id = 1; id <= 3; ++id) {
            Exec("insert into domainusers (domainid, userid) values (1, " + std::to_string(id) + ")");
            // The alias is built from the users row itself, so the user has to be there first: for
            // id 2 the select yields 'bob-alias' in domain 1.
            Exec(
                "insert into aliases (userid, domainid, mailbox) select id, 1, mailbox || '-alias' from users where id "
                "= " +
                std::to_string(id));
        }
        Exec("insert into externaladmins (userid, email) values (4, 'boss@outside.example')");
    }
};

// The order of the steps matters. The table runs while domainadmins is empty, which is why ann is
// expected with isadmin 0; the rows inserted afterwards raise her rights step by step.
TEST_F(StoredProceduresTest, AuthLoginCases) {
    AddPeople();
    // The third row shows that an unknown e-mail does not end the search: the procedure goes on to
    // the mailbox name and finds user 1. Bob and cat have matching rows, but isenabled 0 or
    // isvalid 0 turns the result into id 0, through the mailbox as well as the alias.
    const struct {
        const char* email;
        const char* name;
        std::int64_t id;
        int islocal, isadmin, isglobaladmin;
    } before[] = {
        // External administrator without any domainadmins row: still an administrator.
        {"boss@outside.example", "", 4, 0, 1, 0},
        {"", "ann", 1, 1, 0, 0},
        {"nobody@outside.example", "ann", 1, 1, 0, 0},
        {"", "ann-alias", 1, 1, 0, 0},
        {"", "bob", 0, 0, 0, 0},
        {"", "bob-alias", 0, 0, 0, 0},
        {"", "cat", 0, 0, 0, 0},
        {"", "cat-alias", 0, 0, 0, 0},
        {"", "nobody", 0, 0, 0, 0},
        // The e-mail step is skipped for an empty text.
        {"", "", 0, 0, 0, 0},
    };
    for (const auto& c : before) {
        const Login l = AuthLogin(c.email, c.name, "a.example");
        EXPECT_EQ(l.id, c.id) << c.email << "/" << c.name;
        EXPECT_EQ(l.islocal, c.islocal) << c.name;
        EXPECT_EQ(l.isadmin, c.isadmin) << c.name;
        EXPECT_EQ(l.isglobaladmin, c.isglobaladmin) << c.name;
    }
    EXPECT_EQ(AuthLogin("", "ann", "a.example").realname, "Ann");
    // A mailbox counts only together with its domain: the same name under a domain that has no row
    // gives id 0.
    EXPECT_EQ(AuthLogin("", "ann", "other.example").id, 0);

    // A row for domain 1 makes ann an administrator of that domain alone, so isglobaladmin stays
    // 0.
    Exec("insert into domainadmins (domainid, userid) values (1, 1)");
    Login l = AuthLogin("", "ann", "a.example");
    EXPECT_EQ(l.isadmin, 1);
    EXPECT_EQ(l.isglobaladmin, 0);
    // Domain id 0 in domainadmins means all domains. The row for domain 1 stays in place beside
    // it, and both flags are now 1.
    Exec("insert into domainadmins (domainid, userid) values (0, 1)");
    l = AuthLogin("", "ann", "a.example");
    EXPECT_EQ(l.isadmin, 1);
    EXPECT_EQ(l.isglobaladmin, 1);
}

// An external administrator's e-mail that equals an account's own address
// or alias never logs on in the account's place; a switched-off account's
// address stays his too. A row that is not a valid account is no account.
TEST_F(StoredProceduresTest, AuthLoginAccountsComeBeforeExternalAddresses) {
    AddPeople();
    // Bob (isenabled 0, isvalid 1) still holds his address, so the login fails with id 0 and does
    // not pass to user 4. Cat (isvalid 0) holds nothing, so her address goes to the external
    // administrator just like "free", which no user has: id 4, islocal 0, isadmin 1.
    const struct {
        const char* mailbox; // of a.example; the e-mail is mailbox@a.example
        std::int64_t id;
        int islocal, isadmin;
    } cases[] = {
        {"ann", 1, 1, 0},       {"ann-alias", 1, 1, 0}, {"bob", 0, 0, 0},
        {"bob-alias", 0, 0, 0}, {"cat", 4, 0, 1},       {"free", 4, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mailbox);
        const std::string email = std::string(c.mailbox) + "@a.example";
        // Moves the one external administrator to the address under test, so that the same text
        // can match both as an account and as an external e-mail.
        Exec("update externaladmins set email = '" + email + "' where userid = 4");
        const Login l = AuthLogin(email, c.mailbox, "a.example");
        EXPECT_EQ(l.id, c.id);
        EXPECT_EQ(l.islocal, c.islocal);
        EXPECT_EQ(l.isadmin, c.isadmin);
    }
}

// Runs the procedure twice with the same arguments except 4, 8 and 9. The second call must change
// the row of the first: argument 4 goes from 0 to 1 and is stored as reason, the script is
// replaced, but the ordinal stays 3 although 9 is passed.
TEST_F(StoredProceduresTest, UpdateFilterKeepsOneRowAndTheFirstOrdinal) {
    for (int round = 0; round < 2; ++round) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("execute procedure update_filter ?,?,?,?,?,?,?,?,?");
        st.Set(1, std::int64_t{0});
        st.Set(2, std::int16_t{1});
        st.Set(3, std::int16_t{17});
        st.Set(4, static_cast<std::int16_t>(round));
        st.Set(5, "rule");
        st.Set(6, std::int32_t{1});
        st.Set(7, std::int16_t{5});
        st.Set(8, static_cast<std::int16_t>(round == 0 ? 3 : 9));
        st.Set(9, round == 0 ? "first script" : "second script");
        st.Execute();
        // Id 1 is expected in both rounds: the first call creates the row, the second finds it
        // again.
        EXPECT_EQ(st.GetInt64(1), 1);
        // The second round works in a new transaction and can find the row only once this one is
        // committed.
        tr.Commit();
    }
    EXPECT_EQ(Int("select count(*) from filters"), 1);
    EXPECT_EQ(Int("select ordinal from filters"), 3);
    EXPECT_EQ(Int("select reason from filters"), 1);
    EXPECT_EQ(Text("select script from filters"), "second script");
}

// Message 1 owns a body with two attachments and two transcripts; message 2 has 0 in all three
// links. The second message shows both that an empty link removes nothing and that a message
// standing beside the removed one survives.
TEST_F(StoredProceduresTest, MessageBodiesAndMessagesAreRemovedWithWhatBelongsToThem) {
    Exec("insert into messagebodies (id, txt) values (7, 'body')");
    Exec("insert into attachments (msgbodyid, filename) values (7, 'f1')");
    Exec("insert into attachments (msgbodyid, filename) values (7, 'f2')");
    Exec("insert into messagelogs (id, logtxt) values (20, 'in')");
    Exec("insert into messagelogs (id, logtxt) values (21, 'out')");
    Exec("insert into messages (id, msgbodyid, logid, outlogid) values (1, 7, 20, 21)");
    Exec("insert into messages (id, msgbodyid, logid, outlogid) values (2, 0, 0, 0)");

    fb::Transaction tr(Db());
    tr.Start();
    fb::Statement st(Db(), tr);
    // The sort fixes the row order, because the vectors are compared element by element.
    st.Execute("select filename from get_attachments_by_msgid(1) order by 1");
    std::vector<std::string> files;
    while (st.Fetch()) files.push_back(st.GetString(1));
    EXPECT_EQ(files, (std::vector<std::string>{"f1", "f2"}));

    // Prepared once and executed for both messages. The result is the id of the removed body, or 0
    // when the message had none.
    st.Prepare("execute procedure remove_message_body ?");
    st.Set(1, std::int64_t{2});
    st.Execute();
    EXPECT_EQ(st.GetInt64(1), 0); // no body: nothing changes
    st.Set(1, std::int64_t{1});
    st.Execute();
    EXPECT_EQ(st.GetInt64(1), 7);
    tr.Commit();
    // Removing the body keeps the message: its link is set back to 0 and both messages are still
    // counted, while the body and its two attachments are gone.
    EXPECT_EQ(Int("select msgbodyid from messages where id = 1"), 0);
    EXPECT_EQ(Int("select count(*) from messagebodies"), 0);
    EXPECT_EQ(Int("select count(*) from attachments"), 0);
    EXPECT_EQ(Int("select count(*) from messages"), 2);

    // The first body is gone by now, so message 1 gets a new one to show that remove_message takes
    // the body along.
    Exec("insert into messagebodies (id, txt) values (8, 'body')");
    Exec("update messages set msgbodyid = 8 where id = 1");
    fb::Transaction tr2(Db());
    tr2.Start();
    fb::Statement rm(Db(), tr2);
    rm.Prepare("execute procedure remove_message ?");
    rm.Set(1, std::int64_t{1});
    rm.Execute();
    // An unknown id must pass without an error. Since it matches nothing, the empty messagelogs
    // table at the end is the work of remove_message, which took transcripts 20 and 21.
    rm.Prepare("execute procedure remove_message_log ?");
    rm.Set(1, std::int64_t{999}); // no such transcript
    rm.Execute();
    tr2.Commit();
    EXPECT_EQ(Int("select count(*) from messages"), 1);
    EXPECT_EQ(Int("select count(*) from messagebodies"), 0);
    EXPECT_EQ(Int("select count(*) from messagelogs"), 0);
}

TEST_F(StoredProceduresTest, LogBandwidthAddsUpRowsOfTheSameTime) {
    // Both calls use this one timestamp, so the second has to add to the first call's row and the
    // count stays 1.
    const fb::Timestamp slot = fb::Timestamp::FromParts(2024, 5, 1, 10, 0, 0);
    for (int i = 1; i <= 2; ++i) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("execute procedure log_bandwidth ?,?,?,?,?");
        st.Set(1, slot);
        // Parameter p gets p * i: the first call passes 2, 3, 4, 5 and the second 4, 6, 8, 10,
        // which adds up to 6, 9, 12 and 15.
        for (int p = 2; p <= 5; ++p) st.Set(p, std::int64_t{p * i});
        st.Execute();
        tr.Commit();
    }
    EXPECT_EQ(Int("select count(*) from bandwidth"), 1);
    // Packs the four sums into one number with two decimal digits for each, here 15120906. The
    // sums must stay below 100 to keep apart; values landing in the wrong columns would change the
    // result.
    EXPECT_EQ(Int("select localin + internetin * 100 + internetout * 10000 + localout * 1000000 from bandwidth"),
              6 + 9 * 100 + 12 * 10000 + 15 * 1000000);
}

TEST_F(StoredProceduresTest, DeliveryQueueQueries) {
    // Gives the id and column 7, the state, of the next message due for one destination; id 0
    // means none. Parameters 3 and 4 name the states that may be picked.
    auto nextMsg = [&](std::int64_t now, const char* destination) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("execute procedure get_next_msg ?,?,?,?");
        st.Set(1, now);
        st.Set(2, destination);
        st.Set(3, std::int16_t{kMsgQueued});
        st.Set(4, std::int16_t{kMsgDeferred});
        st.Execute();
        return std::make_pair(st.GetInt64(1), st.GetInt16(7));
    };
    EXPECT_EQ(nextMsg(1000, "L:1").first, 0); // nothing queued
    auto insert = [&](int id, const char* destination, MessageState state, int retryAt) {
        Exec("insert into messages (id, destination, state, retryat) values (" + std::to_string(id) + ", '" +
             destination + "', " + std::to_string(state) + ", " + std::to_string(retryAt) + ")");
    };
    // Messages 3 (delivered, 50) and 5 (held, 10) have lower retry times than the deferred message
    // 2 (100), so a query that ignored the state would return one of them.
    insert(1, "L:1", kMsgQueued, 500);
    insert(2, "L:1", kMsgDeferred, 100);
    insert(3, "L:1", kMsgDelivered, 50);
    insert(4, "D:b.example", kMsgQueued, 0);
    insert(5, "L:1", kMsgHeld, 10);
    // Messages 1 and 2 are both due at 1000. The one with the earlier retryat, 100 against 500,
    // comes first, even though it is the deferred one.
    EXPECT_EQ(nextMsg(1000, "L:1"), std::make_pair(std::int64_t{2}, std::int16_t{kMsgDeferred}));
    EXPECT_EQ(nextMsg(100, "L:1").first, 0); // retryat must lie below the time
    // A retryat of 0 lies below every positive time, so this message is due already at 1.
    EXPECT_EQ(nextMsg(1, "D:b.example").first, 4);

    fb::Transaction tr(Db());
    tr.Start();
    fb::Statement st(Db(), tr);
    // One row comes back for each destination with its number of waiting messages: message 4 for
    // D:b.example, messages 1 and 2 for L:1. The delivered and the held message are not counted.
    st.Prepare("select * from get_msg_destinations(?,?,?) order by destination");
    st.Set(1, std::int64_t{1000});
    st.Set(2, std::int16_t{2});
    st.Set(3, std::int16_t{10});
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetString(1), "D:b.example");
    EXPECT_EQ(st.GetInt32(2), 1);
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetString(1), "L:1");
    EXPECT_EQ(st.GetInt32(2), 2);
    EXPECT_FALSE(st.Fetch());

    // This query is the counterpart for held messages: only message 5 comes back, whose retryat 10
    // lies below 1000.
    st.Prepare("select * from get_next_holdingq_msg(?,?)");
    st.Set(1, std::int64_t{1000});
    st.Set(2, std::int16_t{11});
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetInt64(1), 5);
    EXPECT_FALSE(st.Fetch());
}

// The ids come from the procedures, not from the test. In a fresh database they start at 1, and
// the literal ids further down rely on that.
TEST_F(StoredProceduresTest, InsertProceduresDrawIdsAndReadersFindRows) {
    fb::Transaction tr(Db());
    tr.Start();
    fb::Statement st(Db(), tr);
    st.Prepare("execute procedure insert_domain ?,?,?,?");
    for (const char* name : {"z.example", "y.example"}) {
        st.Set(1, name);
        st.Set(2, std::int64_t{-1});
        st.Set(3, "");
        st.Set(4, std::int16_t{0});
        st.Execute();
    }
    // The statement holds the result of the last execution: z.example was inserted first and has
    // id 1, y.example has id 2. Swapping the names in the loop would break the lookups below.
    EXPECT_EQ(st.GetInt64(1), 2);
    st.Prepare("execute procedure insert_user ?,?,?,?,?,?,?");
    st.Set(1, fb::Timestamp::FromParts(2024, 1, 2, 3, 4, 5));
    st.Set(2, std::int16_t{1});
    st.Set(3, std::int16_t{1});
    st.Set(4, "dan");
    st.Set(5, "pw");
    st.Set(6, "Dan");
    st.Set(7, "");
    st.Execute();
    const std::int64_t dan = st.GetInt64(1);
    EXPECT_EQ(dan, 1);
    // The rows have to be committed before the statements below, which run in other transactions,
    // can refer to them.
    tr.Commit();
    // Dan is a user of domain 1 but has his alias and his administrator row in domain 2, so a
    // lookup that mixed up these relations would give a wrong answer.
    Exec("insert into domainusers (domainid, userid) values (1, 1)");
    Exec("insert into aliases (userid, domainid, mailbox) values (1, 2, 'daniel')");
    Exec("insert into domainadmins (domainid, userid) values (2, 1)");

    auto findUser = [&](const char* mailbox, std::int64_t domain) {
        fb::Transaction t(Db());
        t.Start();
        fb::Statement s(Db(), t);
        s.Prepare("execute procedure find_user ?,?");
        s.Set(1, mailbox);
        s.Set(2, domain);
        s.Execute();
        return std::make_pair(s.GetInt64(1), s.GetTimestamp(2).ToString());
    };
    // The timestamp is the one handed to insert_user as its first parameter, so this also checks
    // that it is stored and read back unchanged.
    EXPECT_EQ(findUser("dan", 1), std::make_pair(std::int64_t{1}, std::string("2024-01-02 03:04:05")));
    EXPECT_EQ(findUser("daniel", 2).first, 1); // through the alias
    // The mailbox does not count in domain 2, where user 1 is known only as "daniel".
    EXPECT_EQ(findUser("dan", 2).first, 0);

    auto domainList = [&](std::int64_t user) {
        fb::Transaction t(Db());
        t.Start();
        fb::Statement s(Db(), t);
        // The query has no order by, so the joined text also checks the order in which the
        // procedure returns its rows.
        s.Prepare("select name, usercount from get_domain_list(?)");
        s.Set(1, user);
        s.Execute();
        std::string names;
        while (s.Fetch()) names += s.GetString(1) + "=" + std::to_string(s.GetInt64(2)) + " ";
        return names;
    };
    // Only the administered domain is listed. Its count is 0 because the alias there does not make
    // dan one of its users.
    EXPECT_EQ(domainList(1), "y.example=0 ");
    Exec("insert into domainadmins (domainid, userid) values (0, 1)");
    EXPECT_EQ(domainList(1), "y.example=0 z.example=1 "); // every domain, by name

    Exec("insert into settings (domainid, section, name, val) values (0, 'Logs', 'LogLevel', '2')");
    fb::Transaction t(Db());
    t.Start();
    fb::Statement s(Db(), t);
    // It is enough here that the procedure runs through without an error.
    s.Execute("execute procedure maintenance_selectivity");
    s.Prepare("select * from get_section_settings(?, ?)");
    s.Set(1, "Logs");
    s.Set(2, std::int64_t{0});
    s.Execute();
    ASSERT_TRUE(s.Fetch());
    EXPECT_EQ(s.GetString(2), "LogLevel");
    EXPECT_EQ(s.GetString(3), "2");
}

TEST(StoredProcedureListTest, FindsByName) {
    ASSERT_NE(FindStoredProcedure("auth_login"), nullptr);
    // A search backwards from position 0 can match only at the very start, so 0 means that the SQL
    // text begins with these words. The ASSERT above ends the test before a null pointer could be
    // used here.
    EXPECT_EQ(std::string(FindStoredProcedure("auth_login")->createSql).rfind("create procedure auth_login", 0), 0u);
    EXPECT_EQ(FindStoredProcedure("no_such"), nullptr);
}

} // namespace
