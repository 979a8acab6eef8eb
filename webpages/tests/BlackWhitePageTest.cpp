// The block and white list pages on the real database: who may use which
// list, the conflict table with and without "override", what a save
// stores, and that forged ids of other lists change nothing.
#include "database/screendata/Lists.h"
#include "webpages/BlackWhitePage.h"
#include "webpages/tests/RulePagesTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace blackwhitepagetest {
namespace {

// Sent as QMToken with the deleting requests. The one delete that leaves it out is answered with
// status 403.
constexpr const char* kToken = pagetest::kRulePageToken;
using pagetest::Answer;
using pagetest::Caller;
// Expected messages are looked up by text number, so the tests hold numbers and no wording.
const auto Text = pagetest::EnglishText;

// Requests go through the page with Call and Add, while Put and Rows work on the lists table
// directly, so what the page answers is checked against what is really stored. Domain A and its
// administrator come from the base class; this class adds domain B and one user in each domain,
// which gives every right a counterpart that must be refused.
class BlackWhitePageTest : public pagetest::RulePageTest {
protected:
    void SetUp() override {
        pagetest::RulePageTest::SetUp();
        // A skip or a failed ASSERT in the base class returns only from the base's SetUp, so
        // without this check the lines below would run with no usable database.
        if (IsSkipped() || HasFatalFailure()) return;
        b_.Name = Unique("bwb") + ".test";
        // The domain must be written before the users are added, because b_.id is needed for the
        // second user.
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        // The name is kept because the own-address test builds the user's address from it and the
        // name of domain A.
        ann_ = Unique("ann");
        userA_ = pagetest::AddUser(Db(), ann_, a_.id);
        userB_ = pagetest::AddUser(Db(), Unique("bob"), b_.id);
    }

    Caller UserA() const { return {userA_, false, false}; }

    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return CallAs<CBlackWhite>(caller, query, posted);
    }
    // Value and comment go into the XML as they are, so callers must not pass characters such as &
    // or < that need escaping.
    static std::string Posted(const std::string& value, const std::string& comment = "c") {
        return "<root><Val>" + value + "</Val><Comments>" + comment + "</Comments></root>";
    }
    // The list argument is a piece of query that starts with "&", or is empty for the caller's
    // default list. For a global administrator the default is the global block list (type 1), for
    // AdminA the block list of domain A.
    Answer Add(const Caller& caller, const std::string& list, const std::string& value, bool override = false) {
        return Call(caller, "view=block_and_white_list_editor&POSTXML=1" + list + (override ? "&override=1" : ""),
                    Posted(value));
    }
    // A row written straight through the data function.
    int64_t Put(int16_t type, int64_t owner, const std::string& value) {
        // The type is the stored number: 0, 10 and 20 are the white address lists of the server, a
        // domain and a user, and 1, 11 and 21 the matching block lists. The owner is 0 for the
        // server's lists, else the id of the domain or user.
        ListEntryRecord entry;
        entry.listtype = FromStoredNumber<ListType>(type);
        // These types keep their value in the IP column and leave Value empty; the others do the
        // reverse.
        const bool ip = type == 4 || type == 5 || type == 14 || type == 15;
        (ip ? entry.IP : entry.Value) = value;
        EXPECT_TRUE(WriteListEntry(Db(), entry, owner));
        // The id is filled in by the write. A failed write is reported but does not stop the test,
        // so the id returned then identifies no new row.
        return entry.id;
    }
    // Counts in the table itself, not through the page or the rule manager's cache. The value is
    // bound twice and compared with both columns, so the caller need not know whether the type
    // stores an address or an IP. A count always yields a row, so -1 means the read failed and
    // cannot pass for an expected 0.
    int64_t Rows(int16_t type, int64_t owner, const std::string& value) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select count(*) from lists where listtype=? and ownerid=? and (val=? or ip=?)");
        st.Set(1, type);
        st.Set(2, owner);
        st.Set(3, value);
        st.Set(4, value);
        st.Execute();
        return st.Fetch() ? st.GetInt64(1) : -1;
    }
    // Without "whitelist=1" the page works on the block list of the same owner.
    std::string UserList(int64_t user, bool white) {
        return "&user=" + std::to_string(user) + (white ? "&whitelist=1" : "");
    }
    std::string DomainList(int64_t domain, bool white, const char* kind = "") {
        return "&domain=" + std::to_string(domain) + (white ? "&whitelist=1" : "") + kind;
    }

    // The domain AdminA does not administer. Its lists serve as the foreign ones in the rights and
    // forged id tests.
    DomainRecord b_;
    std::string ann_;
    int64_t userA_ = 0, userB_ = 0;
};

// One row of the conflict table: where the value already is, the list it
// is added to, what the page answers without and with "override", and
// whether the opposite row is gone after the override.
struct Conflict {
    const char* name;
    // A stored list type as Put takes it. It must fit ownerOfExisting: 0 and 1 go with the server,
    // 10 and 11 with a domain, 20 and 21 with a user.
    int16_t existingType;
    int ownerOfExisting; // 0 global, 1 domain A, 2 user of A
    bool wildcard;       // the existing row is "*@" and the domain
    const char* list;    // which list is added to: "global", "domain", "user"
    bool white;
    int textWithout; // 0: stored; else the answer's text
    bool asks;       // the text comes as a question (Override), not an error
    // Read only for rows that ask. It is false for the wildcard row, because "*@" and the domain
    // covers other addresses too and must survive the override.
    bool overrideDeletes;
};

// Each table row is tried twice on the same value. The pass without override must come first and
// must store nothing, so that the second pass starts from the same conflict.
TEST_F(BlackWhitePageTest, ConflictTableWithAndWithoutOverride) {
    // Two rules show in the rows. A block entry over a white one is always put as a question, and
    // so is a global white entry over a global block. A white entry for a domain or user over a
    // block is refused outright, even when the block is the user's own.
    const Conflict table[] = {
        {"white over global block", 1, 0, false, "global", true, 1740, true, true},
        {"white over global wildcard block", 1, 0, true, "global", true, 1740, true, false},
        {"block over global white", 0, 0, false, "global", false, 1741, true, true},
        {"block over domain white", 10, 1, false, "global", false, 1741, true, true},
        {"block over user white", 20, 2, false, "global", false, 1741, true, true},
        {"domain white over global block", 1, 0, false, "domain", true, 1492, false, false},
        {"domain white over domain block", 11, 1, true, "domain", true, 1492, false, false},
        {"domain block over domain white", 10, 1, false, "domain", false, 1741, true, true},
        {"domain block over user white", 20, 2, false, "domain", false, 1741, true, true},
        {"user white over global block", 1, 0, false, "user", true, 1492, false, false},
        {"user white over domain block", 11, 1, false, "user", true, 1492, false, false},
        {"user white over his block", 21, 2, false, "user", true, 1492, false, false},
        {"user block over his white", 20, 2, false, "user", false, 1741, true, true},
    };
    for (const Conflict& c : table) {
        SCOPED_TRACE(c.name);
        // Fresh names for each row keep entries stored by earlier rows, some of them global, from
        // causing a second conflict.
        const std::string domain = Unique("far") + ".test";
        const std::string value = Unique("x") + "@" + domain;
        const int64_t owner = c.ownerOfExisting == 0 ? 0 : c.ownerOfExisting == 1 ? a_.id : userA_;
        const std::string existing = c.wildcard ? "*@" + domain : value;
        Put(c.existingType, owner, existing);
        // The query names the list for the page, while type and listOwner below name the same list
        // as it is stored. For the user's block list these are "&user=" with his id, type 21 and
        // owner userA_.
        const std::string list = std::string(c.list) == "global"   ? (c.white ? "&whitelist=1" : "")
                                 : std::string(c.list) == "domain" ? DomainList(a_.id, c.white)
                                                                   : UserList(userA_, c.white);
        const int16_t type = std::string(c.list) == "global"   ? (c.white ? 0 : 1)
                             : std::string(c.list) == "domain" ? (c.white ? 10 : 11)
                                                               : (c.white ? 20 : 21);
        const int64_t listOwner = std::string(c.list) == "global"   ? 0
                                  : std::string(c.list) == "domain" ? a_.id
                                                                    : userA_;

        for (const bool override : {false, true}) {
            SCOPED_TRACE(override ? "with override" : "without override");
            // The global administrator may use all of these lists, so a refusal here comes from
            // the conflict and not from missing rights.
            const Answer answer = Add(Global(), list, value, override);
            // A question is not an error: the error stays empty, the document carries one Override
            // element with the text, and neither list has changed yet.
            if (c.asks && !override) {
                EXPECT_EQ(answer.error, "");
                const pagetest::PageXml xml(answer.xml);
                EXPECT_EQ(xml.Count("/root/Override"), 1u) << answer.xml;
                EXPECT_EQ(xml.One("/root/Message"), Text(c.textWithout));
                EXPECT_EQ(Rows(type, listOwner, value), 0);
                EXPECT_EQ(Rows(c.existingType, owner, existing), 1);
            } else if (!c.asks) {
                // Reached on both passes, which shows that "override=1" does not lift this kind of
                // refusal.
                EXPECT_EQ(answer.error, Text(c.textWithout));
                EXPECT_EQ(Rows(type, listOwner, value), 0);
                EXPECT_EQ(Rows(c.existingType, owner, existing), 1);
            } else {
                EXPECT_EQ(answer.error, "");
                EXPECT_EQ(Rows(type, listOwner, value), 1);
                // For a plain address the opposite row is gone. In the wildcard case "*@far….test"
                // stays blocked while the single address is now on the white list beside it.
                EXPECT_EQ(Rows(c.existingType, owner, existing), c.overrideDeletes ? 0 : 1);
            }
        }
    }
}

// First the one address a user may not list for himself, then how each kind of value is stored,
// then how "type" is read.
TEST_F(BlackWhitePageTest, OwnAddressAndUnconflictedKindsAndStorageCase) {
    const std::string own = ann_ + "@" + a_.Name;
    for (const bool white : {true, false})
        for (const bool override : {false, true}) {
            // The user's own address is refused on both his lists, and override makes no
            // difference.
            const Answer answer = Add(Global(), UserList(userA_, white), own, override);
            EXPECT_EQ(answer.error, Text(1745)) << white << override;
            EXPECT_EQ(Rows(white ? 20 : 21, userA_, own), 0);
        }
    // Host names and addresses lower-cased, IP entries as typed.
    const std::string host = Unique("Mail.Example") + ".TEST";
    ASSERT_EQ(Add(Global(), "&type=Hosts", host).error, "");
    // The expected value is computed because the unique part of the name is not known beforehand.
    CStr lower(host);
    lower.MakeLower();
    EXPECT_EQ(Rows(3, 0, lower.c_str()), 1);
    const std::string address = Unique("Someone") + "@Example.TEST";
    ASSERT_EQ(Add(AdminA(), DomainList(a_.id, false), address).error, "");
    CStr lowerAddress(address);
    lowerAddress.MakeLower();
    EXPECT_EQ(Rows(11, a_.id, lowerAddress.c_str()), 1);
    // Upper-case hex digits make the difference visible: had the entry been lower-cased like the
    // host above, the count for the typed form would not be the expected one. The user's id only
    // varies the address.
    const std::string ip = "FE80::AB" + std::to_string(userA_);
    ASSERT_EQ(Add(Global(), "&type=IPs&whitelist=1", ip).error, "");
    EXPECT_EQ(Rows(4, 0, ip), 1);
    // "type" other than Hosts and IPs, and "type" for a user list, pick addresses.
    const std::string other = Unique("kind") + "@example.test";
    // The comparison is case-sensitive: "hosts" is not "Hosts", so the value lands in the address
    // list, type 1.
    ASSERT_EQ(Add(Global(), "&type=hosts", other).error, "");
    EXPECT_EQ(Rows(1, 0, other), 1);
    // The same address is already blocked globally by the add before. A block over a block is no
    // conflict, so it is stored a second time for the user.
    ASSERT_EQ(Add(Global(), UserList(userA_, false) + "&type=IPs", other).error, "");
    EXPECT_EQ(Rows(21, userA_, other), 1);
}

// Callers x lists: who is refused gets 1141 before anything is written.
TEST_F(BlackWhitePageTest, CallersAreRefusedOtherPeoplesListsBeforeAnyWrite) {
    struct Case {
        Caller caller;
        std::string list;
        int refusal; // the refusal's text; 0 when allowed
    };
    // The text depends on what was asked for: 7650 when a domain administrator reaches into
    // another domain, 7654 for a user asking for another user's list, 7651 for a user asking for a
    // domain's list, and 1141 for the global list.
    const std::vector<Case> cases = {
        {Global(), "", 0},
        {Global(), DomainList(b_.id, false), 0},
        {Global(), UserList(userB_, true), 0},
        {AdminA(), DomainList(a_.id, false), 0},
        {AdminA(), "", 0}, // his own domain's list without "domain"
        {AdminA(), DomainList(b_.id, false), 7650},
        {AdminA(), "&domain=0", 1141}, // the global list
        {AdminA(), UserList(userB_, true), 7650},
        {AdminA(), UserList(userA_, true), 0},
        {UserA(), UserList(userA_, true), 0},
        {UserA(), UserList(userB_, false), 7654},
        {UserA(), DomainList(a_.id, false), 7651},
        {UserA(), "", 1141}, // his default is the global list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + " caller " + std::to_string(c.caller.id));
        const std::string value = Unique("r") + "@rights.test";
        // The whole table is counted, so a row that ended up in some other list would be noticed
        // as well.
        const int64_t before = Int("select count(*) from lists");
        // Override is set so that no conflict question can take the place of the refusal being
        // tested.
        const Answer added = Add(c.caller, c.list, value, true);
        const Answer listed = Call(c.caller, "view=block_and_white_lists&List=1" + c.list);
        // Selected=0 names no entry. The request still has to pass the rights check, but in the
        // allowed cases it must leave the added row in place.
        const Answer deleted =
            Call(c.caller,
                 "view=block_and_white_lists&List=1&Action=Delete&Selected=0&QMToken=" + std::string(kToken) + c.list);
        if (c.refusal == 0) {
            EXPECT_EQ(added.error, "");
            EXPECT_EQ(listed.error, "");
            // One more row than before: the add stored it and the delete removed nothing.
            EXPECT_EQ(Int("select count(*) from lists"), before + 1);
        } else {
            for (const Answer* a : {&added, &listed, &deleted}) EXPECT_EQ(a->error, Text(c.refusal));
            EXPECT_EQ(Int("select count(*) from lists"), before);
        }
    }
}

// AdminA names his own list, which he may use, but the id of a row in domain B's list. Rights to
// the list alone therefore do not protect the row; the id has to be matched with the list too.
TEST_F(BlackWhitePageTest, ForgedIdsOfAnotherListChangeNothing) {
    const std::string value = Unique("b") + "@other.test";
    const int64_t foreign = Put(11, b_.id, value);
    // A copy of the row's columns as text, compared again after the three requests, so a change to
    // owner or comment would show as well.
    const std::string row =
        pagetest::RowsText(Db(), "select ownerid, listtype, val, ip, comment from lists where id=?", foreign);
    const std::string mine = DomainList(a_.id, false);
    const std::string id = "&id=" + std::to_string(foreign);
    EXPECT_EQ(Call(AdminA(), "view=block_and_white_list_editor" + mine + id).error, Text(1466));
    const Answer saved =
        Call(AdminA(), "view=block_and_white_list_editor&POSTXML=1&override=1" + mine + id, Posted("taken@x.test"));
    // Only the first 20 characters of the text are looked for, so the rest of the message may
    // vary.
    EXPECT_NE(saved.error.find(Text(1501).substr(0, 20)), std::string::npos) << saved.error;
    const Answer deleted =
        Call(AdminA(), "view=block_and_white_lists&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                           "&Selected=" + std::to_string(foreign) + mine);
    // A foreign id in a delete is passed over without an error, so only the comparison below shows
    // that the row was spared.
    EXPECT_EQ(deleted.error, "");
    EXPECT_EQ(pagetest::RowsText(Db(), "select ownerid, listtype, val, ip, comment from lists where id=?", foreign),
              row);
    // His own row by id: shown, changed, deleted.
    const int64_t own = Put(11, a_.id, Unique("o") + "@own.test");
    const Answer form = Call(AdminA(), "view=block_and_white_list_editor" + mine + "&id=" + std::to_string(own));
    EXPECT_EQ(pagetest::PageXml(form.xml).One("/root/Entry/@id"), std::to_string(own)) << form.xml;
    ASSERT_EQ(Call(AdminA(), "view=block_and_white_list_editor&POSTXML=1" + mine + "&id=" + std::to_string(own),
                   Posted("Changed@Own.test", "new"))
                  .error,
              "");
    EXPECT_EQ(Rows(11, a_.id, "changed@own.test"), 1);
    // A delete without the token is refused before it runs.
    EXPECT_EQ(
        Call(AdminA(), "view=block_and_white_lists&List=1&Action=Delete&Selected=" + std::to_string(own) + mine).status,
        403);
    // Still there after the 403. The next request differs only in carrying the token, and it
    // deletes the row.
    EXPECT_EQ(Rows(11, a_.id, "changed@own.test"), 1);
    ASSERT_EQ(Call(AdminA(), "view=block_and_white_lists&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                                 "&Selected=" + std::to_string(own) + mine)
                  .error,
              "");
    EXPECT_EQ(Rows(11, a_.id, "changed@own.test"), 0);
}

// The rule manager keeps lists in memory, so each change made through the page must reach that
// copy too. The first read matters: without it the list would not be cached yet, and a later read
// would be right even if the page told the cache nothing.
TEST_F(BlackWhitePageTest, RuleManagerSeesAnAddAndADeleteAtOnce) {
    const std::string value = Unique("cached") + "@list.test";
    // The cached list is read before the change.
    const auto before = rules_.GetListValues(Db(), FromStoredNumber<ListType>(11), a_.id);
    EXPECT_EQ(std::count(before.begin(), before.end(), value), 0);
    ASSERT_EQ(Add(AdminA(), DomainList(a_.id, false), value).error, "");
    const auto after = rules_.GetListValues(Db(), FromStoredNumber<ListType>(11), a_.id);
    EXPECT_EQ(std::count(after.begin(), after.end(), value), 1);
    const Answer list = Call(AdminA(), "view=block_and_white_lists&List=1" + DomainList(a_.id, false));
    // The id is taken from the page's own list, found by value, as a browser would get it for the
    // delete.
    const std::string id = pagetest::PageXml(list.xml).One("/root/Entry[Value='" + value + "']/@id");
    ASSERT_FALSE(id.empty()) << list.xml;
    ASSERT_EQ(Call(AdminA(), "view=block_and_white_lists&List=1&Action=Delete&QMToken=" + std::string(kToken) +
                                 "&Selected=" + id + DomainList(a_.id, false))
                  .error,
              "");
    const auto gone = rules_.GetListValues(Db(), FromStoredNumber<ListType>(11), a_.id);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), value), 0);

    // An override clears the value from the cached opposite lists as well.
    const std::string white = Unique("white") + "@list.test";
    Put(10, a_.id, white);
    Put(0, 0, white);
    // These reads come after Put and before the override, so both white lists are in memory with
    // the value when the page deletes it.
    for (const int type : {0, 10}) {
        const auto cached = rules_.GetListValues(Db(), FromStoredNumber<ListType>(type), type == 0 ? 0 : a_.id);
        EXPECT_EQ(std::count(cached.begin(), cached.end(), white), 1);
    }
    // One global block clears the value from two lists with different owners, the server's and
    // domain A's, so dropping only the list that was added to would not be enough.
    ASSERT_EQ(Add(Global(), "", white, true).error, "");
    for (const int type : {0, 10}) {
        const auto cached = rules_.GetListValues(Db(), FromStoredNumber<ListType>(type), type == 0 ? 0 : a_.id);
        EXPECT_EQ(std::count(cached.begin(), cached.end(), white), 0) << type;
    }
    const auto blocked = rules_.GetListValues(Db(), FromStoredNumber<ListType>(1), 0);
    EXPECT_EQ(std::count(blocked.begin(), blocked.end(), white), 1);
}

} // namespace
} // namespace blackwhitepagetest
