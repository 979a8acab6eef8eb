// Exempting and blocking a quarantined message's sender: the message's
// recipient user's white and black lists against the real server.
#include "database/connection/MessageCodes.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Quarantine.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"

namespace {

// Checks AddMsgSenderToUserList, which puts the sender of a stored message on the white or black
// list of the user who received it. Each case in the table creates a domain and a user of its own,
// writes the list rows that exist beforehand, inserts a quarantined message and makes the call.
// The result is judged by the return value and by how many rows the user's two lists then hold.
// Two further tests cover messages that lack a recipient or sender, and the comment kept with the
// entry.
enum class Who { Global, RecipientDomain, Recipient };

struct Listed {
    // The stored number of a ListType, converted when the row is written. In this table 20 is the
    // user's white list and 21 the user's black list, while 1 and 11 are black entries with a
    // global and a domain owner.
    int16_t type;
    Who owner;
    const char* val; // "{s}": the sender, "{sd}": the sender's domain, "{me}": the recipient's address
};

struct SenderCase {
    const char* name;
    std::vector<Listed> rows;
    ListType listType;
    const char* fromUser; // "{me}" makes the sender the recipient itself
    bool expected;
    // Both counts include the rows the case started with. The wildcard case ends with 1 and 1: the
    // white "*@{sd}" it began with and the new black entry.
    int whiteLeft; // rows of the recipient's white list afterwards
    int blackLeft; // rows of the recipient's black list afterwards
};

// The two directions are not alike. Exempting is refused while a black entry covers the sender,
// and that entry stays. Blocking takes the sender's exact white entry away but leaves a wildcard,
// which covers other senders too.
const SenderCase kCases[] = {
    {"exempt", {}, ListType::UserWhite, "news", true, 1, 0},
    {"exempt twice leaves one row", {{20, Who::Recipient, "{s}"}}, ListType::UserWhite, "news", true, 1, 0},
    {"exempt refused: globally black-listed", {{1, Who::Global, "{s}"}}, ListType::UserWhite, "news", false, 0, 0},
    {"exempt refused: domain black-lists the sender's domain",
     {{11, Who::RecipientDomain, "*@{sd}"}},
     ListType::UserWhite,
     "news",
     false,
     0,
     0},
    {"exempt refused: on the user's black list",
     {{21, Who::Recipient, "{s}"}},
     ListType::UserWhite,
     "news",
     false,
     0,
     1},
    {"exempt refused: the user's own address", {}, ListType::UserWhite, "{me}", false, 0, 0},
    {"block", {}, ListType::UserBlack, "news", true, 0, 1},
    {"block moves the sender off the white list",
     {{20, Who::Recipient, "{s}"}},
     ListType::UserBlack,
     "news",
     true,
     0,
     1},
    {"block keeps a white wildcard of the sender's domain",
     {{20, Who::Recipient, "*@{sd}"}},
     ListType::UserBlack,
     "news",
     true,
     1,
     1},
    {"block refused: the user's own address", {}, ListType::UserBlack, "{me}", false, 0, 0},
    {"another list type is refused", {}, ListType::BlackAddress, "news", false, 0, 0},
};

class SenderListData : public dbtest::SharedDatabaseTest {
protected:
    // Inserts the row directly, with only the columns these tests need, so that sender and
    // recipient can be left empty or 0 and capitals stay as given.
    int64_t Message(int64_t toUser, int64_t toDomain, const std::string& fromUser, const std::string& fromDomain) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare(
            "insert into messages (id,touserid,todomainid,fromuser,fromdomain,state,quarant) "
            "values (gen_id(gen_messages,1),?,?,?,?,?,?) returning id");
        st.Set(1, toUser);
        st.Set(2, toDomain);
        st.Set(3, fromUser);
        st.Set(4, fromDomain);
        // The braces give the value the exact 16-bit type, which decides the Set overload used.
        st.Set(5, std::int16_t{kMsgQuarantined});
        st.Set(6, StoredNumber(MessageQuarant::User));
        st.Execute();
        const int64_t id = st.GetInt64(1);
        // Without the commit, the row would not be visible to a function that works in a
        // transaction of its own.
        call.Commit();
        return id;
    }
    int64_t Rows(int64_t owner, int16_t type) {
        return Int("select count(*) from lists where ownerid=? and listtype=?", owner, type);
    }
};

// Replaces the first occurrence of each placeholder. "{s}" does not match inside "{sd}" because of
// its closing brace, so "*@{sd}" with the domain x.example becomes "*@x.example".
std::string Expand(std::string text, const std::string& sender, const std::string& senderDomain,
                   const std::string& me) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{sd}", senderDomain}, {"{s}", sender}, {"{me}", me}}) {
        const auto pos = text.find(key);
        if (pos != std::string::npos) text.replace(pos, key.size(), value);
    }
    return text;
}

TEST_F(SenderListData, ExemptAndBlockByMessage) {
    for (const SenderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        DomainRecord domain;
        // Fresh names for every case give lists that start empty, so the counts at the end need no
        // allowance for earlier cases.
        domain.Name = Unique("rcpt") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain, 0));
        UserRecord u;
        u.Mailbox = "me";
        // Starts at 0 for a new user and receives the id, which then serves as recipient and as
        // list owner.
        int64_t user = 0;
        ASSERT_TRUE(WriteUser(Db(), user, u, domain.id));
        const std::string me = "me@" + domain.Name;
        const std::string senderDomain = Unique("sender") + ".example";
        // For "{me}" both halves of the sender are taken from the recipient, so the two addresses
        // are equal.
        const bool self = std::string(c.fromUser) == "{me}";
        const std::string fromUser = self ? "me" : c.fromUser;
        const std::string fromDomain = self ? domain.Name : senderDomain;
        const std::string sender = fromUser + "@" + fromDomain;

        std::vector<int64_t> rowIds;
        for (const Listed& row : c.rows) {
            ListEntryRecord r;
            r.listtype = FromStoredNumber<ListType>(row.type);
            r.Value = Expand(row.val, sender, senderDomain, me);
            // Owner 0 stands for the global lists; the others belong to the domain or the user
            // just created.
            const int64_t owner = row.owner == Who::Global ? 0 : row.owner == Who::RecipientDomain ? domain.id : user;
            ASSERT_TRUE(WriteListEntry(Db(), r, owner));
            rowIds.push_back(r.id);
        }

        std::string out;
        EXPECT_EQ(AddMsgSenderToUserList(out, Db(), Message(user, domain.id, fromUser, fromDomain), c.listType,
                                         "from quarantine"),
                  c.expected);
        // The sender's address is handed back even when the entry is refused, so a caller can name
        // it in a message. For other list types the text is left unchecked.
        if (c.listType == ListType::UserWhite || c.listType == ListType::UserBlack) {
            EXPECT_EQ(out, sender);
        }
        EXPECT_EQ(Rows(user, StoredNumber(ListType::UserWhite)), c.whiteLeft);
        EXPECT_EQ(Rows(user, StoredNumber(ListType::UserBlack)), c.blackLeft);
        // Global rows would otherwise stay for later cases. Where blocking has already removed the
        // white row, the delete simply finds nothing.
        for (int64_t id : rowIds) Exec("delete from lists where id=" + std::to_string(id));
    }
}

TEST_F(SenderListData, MessagesWithoutRecipientOrSender) {
    DomainRecord domain;
    domain.Name = Unique("rcpt") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), domain, 0));
    UserRecord u;
    u.Mailbox = "someone";
    int64_t user = 0;
    ASSERT_TRUE(WriteUser(Db(), user, u, domain.id));

    // Each case leaves out exactly one of the four values, with 0 for a missing id and empty text
    // for a missing name, so each is shown to be required by itself.
    struct Case {
        const char* name;
        int64_t toUser, toDomain;
        const char* fromUser;
        const char* fromDomain;
    } cases[] = {
        {"no recipient user", 0, domain.id, "a", "example.org"},
        {"no recipient domain", user, 0, "a", "example.org"},
        {"no sender mailbox", user, domain.id, "", "example.org"},
        {"no sender domain", user, domain.id, "a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (ListType type : {ListType::UserWhite, ListType::UserBlack}) {
            std::string out;
            EXPECT_FALSE(
                AddMsgSenderToUserList(out, Db(), Message(c.toUser, c.toDomain, c.fromUser, c.fromDomain), type, ""));
        }
    }
    std::string out;
    // No message has this id, so there is no sender to report and the text stays empty.
    EXPECT_FALSE(AddMsgSenderToUserList(out, Db(), 999999999, ListType::UserWhite, ""));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Rows(user, StoredNumber(ListType::UserWhite)) + Rows(user, StoredNumber(ListType::UserBlack)), 0);
}

TEST_F(SenderListData, TheStoredEntryCarriesTheComment) {
    DomainRecord domain;
    domain.Name = Unique("rcpt") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), domain, 0));
    UserRecord u;
    u.Mailbox = "reader";
    int64_t user = 0;
    ASSERT_TRUE(WriteUser(Db(), user, u, domain.id));
    std::string out;
    // The capitals must survive into both the returned address and the stored entry, as the
    // address is joined from the message's columns unchanged.
    ASSERT_TRUE(AddMsgSenderToUserList(out, Db(), Message(user, domain.id, "News", "Example.ORG"), ListType::UserBlack,
                                       "blocked from the report"));
    EXPECT_EQ(out, "News@Example.ORG");
    std::vector<ListEntryRecord> list;
    ASSERT_TRUE(ReadList(Db(), user, ListType::UserBlack, list));
    // Ends the test on any other count, since the lines below read the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Value, "News@Example.ORG");
    EXPECT_EQ(list[0].Comments, "blocked from the report");
}

} // namespace
