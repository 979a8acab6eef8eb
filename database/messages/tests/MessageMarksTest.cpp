// The coded marks of a messages row keep their stored numbers on every path:
// inserted and updated rows, the marks reader and the XML the pages receive.
// A number the program has no name for is kept as it was read.
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/xml/XmlDocument.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Sends each coded mark through the database and back and compares plain numbers, not enum names.
// RoundTrip() writes a record twice, as insert and as update, and after each write collects the
// number from the column, from the record read back and from the XML. The tests for reason,
// quarantine and Bayes marks go through their tables with it and expect the same number six times.
// Reasons are also followed through the filters row of a rule.
class MessageMarksTest : public dbtest::SharedMessageDb {
protected:
    // Writes the record (an insert, then an update of the same row), and
    // answers the stored column, the number read back into a record and the
    // number in its XML, for each of the two writes.
    std::vector<std::int64_t> RoundTrip(MessageRecord& r, const char* column,
                                        const std::function<std::int16_t(const MessageRecord&)>& number) {
        std::vector<std::int64_t> seen;
        // The order is needed: the insert gives r.id, and the update then writes to that same row.
        for (const bool update : {false, true}) {
            EXPECT_TRUE(WriteMessage(r, Db(), false, update)) << Db().LastError();
            // A column name cannot be a statement parameter, so it is put into the text. It comes
            // from literals in the tests below.
            seen.push_back(Int(std::string("select ") + column + " from messages where id=?", r.id));
            // A fresh record in each pass, so a number left from the first read cannot hide a
            // failure of the second.
            MessageRecord read;
            // This reader is needed because ReadMessage does not fill in quarant and bayes.
            EXPECT_TRUE(ReadMessageWithMarks(read, Db(), r.id));
            seen.push_back(number(read));
            CXmlDocument doc;
            WriteMessageXml(doc, read);
            // The attribute has the name of the column. If it is missing or not a number, stoll
            // throws and the test fails.
            seen.push_back(std::stoll(doc.GetAttribute(doc.GetCurrent(), column)));
        }
        return seen;
    }
};

// A reason keeps its number in a messages row and in the filters row of the
// rule that gives it.
TEST_F(MessageMarksTest, ReasonNumbersRoundTrip) {
    // The numbers are written out, not derived from the enum, so moving an enumerator shows up
    // here. Rows already stored would otherwise change their meaning. The last entry, 22, has no
    // name and must pass through unchanged, not fall back to None.
    const struct {
        MessageReason reason;
        std::int16_t number;
    } cases[] = {
        {MessageReason::None, 0},
        {MessageReason::PtrLookup, 1},
        {MessageReason::DynamicScreening, 2},
        {MessageReason::HeloLookup, 3},
        {MessageReason::MailLookup, 4},
        {MessageReason::IpShield, 5},
        {MessageReason::PortRules, 6},
        {MessageReason::Spf, 7},
        {MessageReason::DnsBlacklist, 8},
        {MessageReason::CallbackVerification, 9},
        {MessageReason::InvalidSender, 10},
        {MessageReason::InvalidRecipient, 11},
        {MessageReason::SpamAssassin, 12},
        {MessageReason::DomainKeys, 13},
        {MessageReason::SenderId, 14},
        {MessageReason::Virus, 15},
        {MessageReason::RelayingDenied, 16},
        {MessageReason::Greylisting, 17},
        {MessageReason::RoutedAddress, 18},
        {MessageReason::LimitExceeded, 19},
        {MessageReason::InvalidCharacters, 20},
        {MessageReason::InvalidAddress, 21},
        {MessageReason::EhloRefused, 24},
        {MessageReason::ConnectionEnded, 25},
        {MessageReason::InvalidBounceAddress, 26},
        {MessageReason::Certification, 27},
        {MessageReason::AuthMismatch, 28},
        {MessageReason::AuthRequired, 29},
        {MessageReason::Blacklist, 30},
        {MessageReason::TimedOut, 31},
        {MessageReason::UriBlacklist, 32},
        {MessageReason::MessageScore, 33},
        {MessageReason::OutbreakSpam, 34},
        {MessageReason::AttachmentFiltering, 35},
        {MessageReason::LearnSpam, 36},
        {MessageReason::LearnHam, 37},
        {MessageReason::ContentFilter, 38},
        {MessageReason::SieveEditor, 39},
        {MessageReason::LookupFailed, 40},
        {MessageReason::Disclaimer, 41},
        {FromStoredNumber<MessageReason>(22), 22},
    };
    // Numbers the names, so that each case gets its own recipient and its own rule: reason0,
    // reason1 and so on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const std::string name = "reason" + std::to_string(n++);
        MessageRecord r = Accepted(name + "@example.org");
        r.reason = c.reason;
        const auto seen = RoundTrip(r, "reason", [](const MessageRecord& m) { return StoredNumber(m.reason); });
        // Six values: two writes, each seen in three places. For Spf the list is 7, 7, 7, 7, 7, 7.
        // The position of a wrong one tells the write and the place: the fourth is the column
        // after the update.
        EXPECT_EQ(seen, std::vector<std::int64_t>(6, c.number));

        ScriptRecord rule;
        rule.reason = c.reason;
        rule.name = name;
        // Must be the event that ReadEventScripts is asked for below, or the rule would not be in
        // the list.
        rule.event = 6;
        ASSERT_TRUE(WriteScript(Db(), rule)) << Db().LastError();
        EXPECT_EQ(Int("select reason from filters where id=?", rule.id), c.number);
        // The rule is read in two ways, by its id and with all rules of its event, and both must
        // give the number.
        ScriptRecord read;
        ASSERT_TRUE(ReadScript(Db(), read, rule.id));
        EXPECT_EQ(StoredNumber(read.reason), c.number);
        SieveScriptList loaded;
        ASSERT_TRUE(ReadEventScripts(Db(), loaded, 6));
        // The list also holds the rules of the earlier rounds, so the entry is found by its id,
        // not by its place.
        const auto entry =
            std::find_if(loaded.begin(), loaded.end(), [&](const auto& e) { return e->record.id == rule.id; });
        // Stops the test here, since the next check goes through the iterator and the end of a
        // list must not be dereferenced.
        ASSERT_NE(entry, loaded.end());
        EXPECT_EQ(StoredNumber((*entry)->record.reason), c.number);
    }
}

TEST_F(MessageMarksTest, QuarantineNumbersRoundTrip) {
    // Named marks run from 0 to 6. The 11 stands for a number without a name, which has to be kept
    // as it is.
    const struct {
        MessageQuarant quarant;
        std::int16_t number;
    } cases[] = {
        {MessageQuarant::None, 0},          {MessageQuarant::User, 1},
        {MessageQuarant::Admin, 2},         {MessageQuarant::UserReleased, 3},
        {MessageQuarant::AdminReleased, 4}, {MessageQuarant::UserDeleted, 5},
        {MessageQuarant::AdminDeleted, 6},  {FromStoredNumber<MessageQuarant>(11), 11},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        MessageRecord r = Accepted("quarant" + std::to_string(n++) + "@example.org");
        r.quarant = c.quarant;
        // The lambda picks the field to compare, and the text names the column and attribute. Both
        // must mean the same mark.
        const auto seen = RoundTrip(r, "quarant", [](const MessageRecord& m) { return StoredNumber(m.quarant); });
        EXPECT_EQ(seen, std::vector<std::int64_t>(6, c.number));
    }
}

TEST_F(MessageMarksTest, BayesNumbersRoundTrip) {
    // Named marks run from 0 to 8, with one number for each mix of spam or ham, page or rule, and
    // marked or learned. The 12 has no name.
    const struct {
        BayesMark bayes;
        std::int16_t number;
    } cases[] = {
        {BayesMark::None, 0},
        {BayesMark::SpamByPage, 1},
        {BayesMark::HamByPage, 2},
        {BayesMark::SpamByRule, 3},
        {BayesMark::HamByRule, 4},
        {BayesMark::LearnedSpamByPage, 5},
        {BayesMark::LearnedHamByPage, 6},
        {BayesMark::LearnedSpamByRule, 7},
        {BayesMark::LearnedHamByRule, 8},
        {FromStoredNumber<BayesMark>(12), 12},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        MessageRecord r = Accepted("bayes" + std::to_string(n++) + "@example.org");
        r.bayes = c.bayes;
        const auto seen = RoundTrip(r, "bayes", [](const MessageRecord& m) { return StoredNumber(m.bayes); });
        // A conversion that turned unknown numbers into None would give 0 in place of 12 in the
        // last case.
        EXPECT_EQ(seen, std::vector<std::int64_t>(6, c.number));
    }
}

} // namespace
