// The coded marks of a messages row keep their stored numbers on every path:
// inserted and updated rows, the marks reader and the XML the pages receive.
// A number the program has no name for is kept as it was read.
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/xml/XmlDocument.h"

#include <functional>
#include <string>
#include <vector>

namespace {

class MessageMarksTest : public dbtest::SharedMessageDb {
protected:
    // Writes the record (an insert, then an update of the same row), and
    // answers the stored column, the number read back into a record and the
    // number in its XML, for each of the two writes.
    std::vector<std::int64_t> RoundTrip(MessageRecord& r, const char* column,
                                        const std::function<std::int16_t(const MessageRecord&)>& number) {
        std::vector<std::int64_t> seen;
        for (const bool update : {false, true}) {
            EXPECT_TRUE(WriteMessage(r, Db(), false, update)) << Db().LastError();
            seen.push_back(Int(std::string("select ") + column + " from messages where id=?", r.id));
            MessageRecord read;
            EXPECT_TRUE(ReadMessageWithMarks(read, Db(), r.id));
            seen.push_back(number(read));
            CXmlDocument doc;
            WriteMessageXml(doc, read);
            seen.push_back(std::stoll(doc.GetAttribute(doc.GetCurrent(), column)));
        }
        return seen;
    }
};

TEST_F(MessageMarksTest, QuarantineNumbersRoundTrip) {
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
        const auto seen = RoundTrip(r, "quarant", [](const MessageRecord& m) { return StoredNumber(m.quarant); });
        EXPECT_EQ(seen, std::vector<std::int64_t>(6, c.number));
    }
}

TEST_F(MessageMarksTest, BayesNumbersRoundTrip) {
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
        EXPECT_EQ(seen, std::vector<std::int64_t>(6, c.number));
    }
}

} // namespace
