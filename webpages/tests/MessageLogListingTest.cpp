// The message row pages' listing: what each caller may list, the clause and
// its bound values, the rows against a plain filter over the fixture, the
// dates in two time zones, sorting, paging and the feed.
#include "webpages/tests/MessageLogTestSupport.h"

#include "foundation/files/DateTime.h"
#include "services/MaintenanceClock.h"
#include "services/Services.h"
#include "webpages/tests/FixedClock.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <variant>

namespace msglogtest {
namespace {

// Lists messages through CMessageLog and checks the answer against one worked out separately. The
// page side goes through Run, whose XML yields message ids; the other side is Oracle, which
// applies a plain C++ predicate to the fixture's rows, so a wrong SQL condition shows up as a
// difference between two id sets. Clause and Bounds stop short of listing and look at the filter
// text, its bound values or its date limits alone. The date tests take their expected moments from
// Python and have to choose a zone with UseZone first, because the page and the Python scripts
// must work by the same one. The feed test carries the XML on through the stylesheet and reads the
// result back.
constexpr int64_t kAll = 1000; // page size that lists every row

// Writes the bound values in the order they are bound, joined by commas, with text in single
// quotes so that the string '6' cannot pass for the number 6. The values 15 and Other'Virus come
// out as 15,'Other'Virus'; the inner quote is not doubled, since this text is for comparing and
// never becomes SQL. No values give an empty string. An empty string value still writes its two
// quotes, so the comma test holds after it too.
std::string ValuesText(const std::vector<CMessageLog::FilterValue>& values) {
    std::string text;
    for (const auto& value : values) {
        if (!text.empty()) text += ",";
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The branches are chosen at compile time, so each type compiles its own branch
                // alone. Whatever is neither text nor a timestamp falls to the last one and needs
                // nothing more than a stream operator.
                if constexpr (std::is_same_v<T, std::string>)
                    text += "'" + v + "'";
                else if constexpr (std::is_same_v<T, fb::Timestamp>)
                    text += v.ToString();
                else {
                    // A stream writes 3.5 as "3.5", where std::to_string would write "3.500000"
                    // and the expected texts such as "2,3.5" would not match.
                    std::ostringstream number;
                    number << v;
                    text += number.str();
                }
            },
            value);
    }
    return text;
}

class MessageListing : public MessageLogTest {
protected:
    // The clause and values the page builds for the query, as the caller.
    std::string Clause(const std::string& query, const Caller& caller, std::string* values = nullptr) {
        std::string clause;
        webtest::TestRequest r("GET", query, {}, {}, &Db());
        // A global administrator carries both flags, so a caller given as global alone still
        // counts as an administrator.
        r.data.User().isAdmin = caller.admin || caller.global;
        r.data.User().isGlobalAdmin = caller.global;
        r.data.User().userId = caller.userId;
        CMessageLog page(r.data);
        page.BuildFilter(clause);
        // Read after BuildFilter, so that the values belong to the clause just built and line up
        // with its question marks.
        if (values) *values = ValuesText(page.FilterValues());
        return clause;
    }
    std::string Id(int64_t id) const { return std::to_string(id); }
};

// Each case is checked three ways: the clause text, the values bound to it, and the rows a real
// listing returns. The first two pin the SQL, the last shows that it means what the predicate
// says. A case without any condition expects an empty clause, with no WHERE at all.
TEST_F(MessageListing, ClauseValuesAndRowsByPageCallerAndFilter) {
    const std::string a = Id(alpha_.id), b = Id(beta_.id), ann = Id(ann_);
    struct Case {
        const char* name;
        Caller caller;
        std::string query;
        // Compared character for character, including the space at its end.
        std::string clause;
        // In the form ValuesText writes, one value for each question mark of the clause, from left
        // to right.
        std::string values;
        // States the wanted rows in terms of the fixture's fields, independently of the SQL, so it
        // must not be derived from the clause.
        std::function<bool(const Row&)> rows;
    };
    // The same ids as numbers, for the predicates; the lower-case strings above are for the
    // queries and values. The lambdas hold these by reference, so they have to live as long as the
    // table does.
    const int64_t A = alpha_.id, B = beta_.id, ANN = ann_;
    // Some predicates name fewer values than the clause binds. The spam group binds seven reasons
    // while its predicate tests 33, 8 and 12, and the incomplete group binds 25 and 31 while its
    // predicate tests 25. This works as long as the fixture has no row with the others: a new row
    // with reason 17 would be listed by the page and missed by the predicate, so the two must be
    // extended together. For the administrator of two domains, mail between them is not inbound,
    // which is why the ids are bound twice, as a,b,a,b.
    const std::vector<Case> cases = {
        {"global, no filter: no clause", Global(), "view=message_log_ajax", "", "", [](const Row&) { return true; }},
        {"global inbound", Global(), "view=message_log_ajax&msgtype=1", "WHERE ID <> 0 AND FROMDOMAINID=0 ", "",
         [](const Row& r) { return r.fromdomain == 0; }},
        {"global outbound", Global(), "view=message_log_ajax&msgtype=2", "WHERE ID <> 0 AND FROMDOMAINID<>0 ", "",
         [](const Row& r) { return r.fromdomain != 0; }},
        {"admin of two domains inbound", AdminOfBoth(), "view=message_log_ajax&msgtype=1",
         "WHERE ID <> 0 AND (FROMDOMAINID NOT IN (?,?) AND TODOMAINID IN (?,?)) ", a + "," + b + "," + a + "," + b,
         [&](const Row& r) { return r.fromdomain != A && r.fromdomain != B && (r.todomain == A || r.todomain == B); }},
        {"admin of alpha, both ways", AdminOfAlpha(), "view=message_log_ajax",
         "WHERE ID <> 0 AND (TODOMAINID IN (?) OR FROMDOMAINID IN (?)) ", a + "," + a,
         [&](const Row& r) { return r.todomain == A || r.fromdomain == A; }},
        {"admin of no domain: nothing, no SQL error", AdminOfNone(), "view=message_log_ajax", "WHERE ID <> 0 AND 1=0 ",
         "", [](const Row&) { return false; }},
        {"own user, outbound", Ann(), "view=message_log_ajax&user=" + ann + "&msgtype=2",
         "WHERE ID <> 0 AND FROMUSERID=? ", ann, [&](const Row& r) { return r.fromuser == ANN; }},
        {"domain scope inbound", AdminOfAlpha(), "view=message_log_ajax&domain=" + a + "&msgtype=1",
         "WHERE ID <> 0 AND (TODOMAINID=? AND FROMDOMAINID<>?) ", a + "," + a,
         [&](const Row& r) { return r.todomain == A && r.fromdomain != A; }},
        {"user quarantine keeps its state with not_result", Global(), "view=quarantine_ajax&not_result=1",
         "WHERE ID <> 0 AND STATE=? AND QUARANT=? ", "6,1",
         [](const Row& r) { return r.state == 6 && r.quarant == 1; }},
        {"bad queue with not_result: every other state", Global(), "view=bad_message_queue_ajax&not_result=1",
         "WHERE ID <> 0 AND STATE<>? ", "5", [](const Row& r) { return r.state != 5; }},
        {"holding queue", Global(), "view=holding_queue_ajax", "WHERE ID <> 0 AND STATE=? ", "11",
         [](const Row& r) { return r.state == 11; }},
        {"junk ignored on the remote queue", Global(), "view=remote_message_queue_ajax&junk=1",
         "WHERE ID <> 0 AND (STATE=? OR STATE=?) ", "2,10", [](const Row& r) { return r.state == 2 || r.state == 10; }},
        {"junk ignored on the administrative quarantine", Global(), "view=admin_quarantine_ajax&good=1",
         "WHERE ID <> 0 AND STATE=? AND QUARANT=? ", "6,2",
         [](const Row& r) { return r.state == 6 && r.quarant == 2; }},
        {"a quarantine lists what it holds, junk asked or not", Global(), "view=quarantine_ajax&junk=1",
         "WHERE ID <> 0 AND STATE=? AND QUARANT=? ", "6,1",
         [](const Row& r) { return r.state == 6 && r.quarant == 1; }},
        {"and good mail is no quarantine's", Global(), "view=quarantine_ajax&good=1",
         "WHERE ID <> 0 AND STATE=? AND QUARANT=? ", "6,1",
         [](const Row& r) { return r.state == 6 && r.quarant == 1; }},
        {"good", Global(), "view=message_log_ajax&good=1", "WHERE ID <> 0 AND STATE IN (?,?,?,?) ", "2,3,10,11",
         [](const Row& r) { return r.state == 2 || r.state == 3 || r.state == 10 || r.state == 11; }},
        {"result 6 is the user quarantine", Global(), "view=message_log_ajax&result=6",
         "WHERE ID <> 0 AND STATE=? AND QUARANT=? ", "6,1",
         [](const Row& r) { return r.state == 6 && r.quarant == 1; }},
        {"result 11: what a rule holds", Global(), "view=message_log_ajax&result=11", "WHERE ID <> 0 AND STATE=? ",
         "11", [](const Row& r) { return r.state == 11; }},
        {"result 4 negated", Global(), "view=message_log_ajax&result=4&not_result=1", "WHERE ID <> 0 AND STATE<>? ",
         "4", [](const Row& r) { return r.state != 4; }},
        {"reason 0 selects reason 0", Global(), "view=message_log_ajax&reason=0", "WHERE ID <> 0 AND REASON=? ", "0",
         [](const Row& r) { return r.reason == 0; }},
        {"reason negated", Global(), "view=message_log_ajax&reason=12&not_reason=1", "WHERE ID <> 0 AND REASON <> ? ",
         "12", [](const Row& r) { return r.reason != 12; }},
        {"spam group", Global(), "view=message_log_ajax&junktype=spam", "WHERE ID <> 0 AND REASON IN(?,?,?,?,?,?,?) ",
         "33,8,32,17,12,34,26", [](const Row& r) { return r.reason == 33 || r.reason == 8 || r.reason == 12; }},
        {"virus group", Global(), "view=message_log_ajax&junktype=virus", "WHERE ID <> 0 AND REASON=? ", "15",
         [](const Row& r) { return r.reason == 15; }},
        {"incomplete group", Global(), "view=message_log_ajax&junktype=incomplete",
         "WHERE ID <> 0 AND (REASON=? OR REASON=?) ", "25,31", [](const Row& r) { return r.reason == 25; }},
        {"score range", Global(), "view=message_log_ajax&score=search_score_range&score_one=2&score_two=3.5",
         "WHERE ID <> 0 AND (SCORE BETWEEN ? AND ?) ", "2,3.5",
         [](const Row& r) { return r.score >= 2 && r.score <= 3.5; }},
        {"score below", Global(), "view=message_log_ajax&score=search_score_lt&score_one=1",
         "WHERE ID <> 0 AND (SCORE<?) ", "1", [](const Row& r) { return r.score < 1; }},
        {"all scores", Global(), "view=message_log_ajax&score=search_score_all&score_one=x", "", "",
         [](const Row&) { return true; }},
        {"virus name with a quote", Global(), "view=message_log_ajax&virus_name=Other'Virus",
         "WHERE ID <> 0 AND REASON=? AND VIRUSNAME=CAST(? AS VARCHAR(1024)) ", "15,'Other'Virus'",
         [](const Row& r) { return r.virus == "Other'Virus"; }},
        {"capitals in the pattern", Global(), "view=message_log_ajax&header=search_subject2&pattern=UPPER",
         "WHERE ID <> 0 AND LOWER(SUBJECT) STARTING CAST(? AS VARCHAR(1024)) ", "'upper'",
         [](const Row& r) { return Lower(r.subject).rfind("upper", 0) == 0; }},
        {"recipient domain, like escaped", Global(), "view=message_log_ajax&header=search_to3&pattern=" + beta_.Name,
         "WHERE ID <> 0 AND RCPTTO LIKE CAST(? AS VARCHAR(1024)) ESCAPE '\\' ", "'%@" + beta_.Name + "'",
         [&](const Row& r) { return r.rcptto == "cy@" + beta_.Name; }},
        {"unknown search kind adds nothing", Global(), "view=message_log_ajax&header=search_body&pattern=x", "", "",
         [](const Row&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string values;
        EXPECT_EQ(Clause(c.query, c.caller, &values), c.clause);
        EXPECT_EQ(values, c.values);
        // The large page size matters: with the default of 50 rows the list would be cut off and
        // could not equal the full set of matching rows.
        const std::string xml = Run(c.query + "&page_size=" + std::to_string(kAll), c.caller);
        // Sets are compared, so this says nothing about the order of the rows; the sorting tests
        // look at that.
        EXPECT_EQ(IdSet(xml), Oracle(c.rows)) << c.query;
    }
}

TEST_F(MessageListing, UnfilteredTotalIsTheEstimateAndTheNewestComeFirst) {
    // A number far from the fixture's 120 rows, so that finding it in the answer proves the total
    // came from the estimate and not from a count.
    MessageRowEstimate = 4242;
    const std::string xml = Run("view=message_log_ajax", Global());
    EXPECT_NE(xml.find("<Current>4242</Current>"), std::string::npos) << xml;
    const auto ids = Ids(xml);
    ASSERT_EQ(ids.size(), 50u);
    // Rows with the same time may stand in either order, so neighbours are allowed to be equal.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GE(RowOf(ids[i - 1]).utc, RowOf(ids[i]).utc);
    EXPECT_NE(xml.find("<SortCol>2</SortCol><SortAsc>0</SortAsc>"), std::string::npos) << xml;
}

// With 50 rows to a page, 120 rows make three pages, and the last shows 120 - 100 = 20. A page
// number outside the range is moved to the nearest real page: 9 shows page 3 and 0 shows page 1.
// The caller is a domain administrator because his list has a clause; the unfiltered list of a
// global one would take its total from the estimate.
TEST_F(MessageListing, PagingCountsThePagesOfTheFilter) {
    struct Case {
        int64_t page;
        int64_t shownPage;
        size_t displayed;
    };
    // 120 rows of the fixture by the domain scope of both domains: all of them.
    for (const Case& c : {Case{1, 1, 50}, Case{3, 3, 20}, Case{9, 3, 20}, Case{0, 1, 50}}) {
        const std::string xml =
            Run("view=message_log_ajax&msgtype=0&result=0&Page=" + std::to_string(c.page), AdminOfBoth());
        EXPECT_EQ(Ids(xml).size(), c.displayed) << c.page;
        EXPECT_NE(xml.find("<Page><Current>" + std::to_string(c.shownPage) + "</Current><Count>3</Count>"),
                  std::string::npos)
            << xml.substr(xml.find("<Page>"));
        EXPECT_NE(xml.find("<Displayed>" + std::to_string(c.displayed) + "</Displayed>"), std::string::npos);
    }
}

// The column number selects a fixed ORDER BY text, and nothing of the parameter itself gets into
// the SQL. "3;DROP T" sorts like 3, and 99 falls back to the date. The direction is descending
// unless SortAsc is 1, so a missing value and "x" both give DESC. A sender sort applies the
// direction to its three columns alike.
TEST_F(MessageListing, SortColumnsComeFromTheirTableOnly) {
    struct Case {
        std::string query;
        std::string orderBy;
    };
    for (const Case& c : {
             Case{"", "ORDER BY DATETIME DESC"},
             Case{"&SortCol=3&SortAsc=1", "ORDER BY FROMUSER ASC, FROMDOMAIN ASC, IP ASC"},
             Case{"&SortCol=3&SortAsc=0", "ORDER BY FROMUSER DESC, FROMDOMAIN DESC, IP DESC"},
             Case{"&SortCol=4&SortAsc=1", "ORDER BY RCPTTO ASC"},
             Case{"&SortCol=5", "ORDER BY LOWER(SUBJECT) DESC"},
             Case{"&SortCol=6&SortAsc=1", "ORDER BY STATE ASC"},
             Case{"&SortCol=7", "ORDER BY REASON DESC"},
             Case{"&SortCol=8", "ORDER BY SCORE DESC"},
             Case{"&SortCol=9&SortAsc=1", "ORDER BY FILESIZE ASC"},
             Case{"&SortCol=1", "ORDER BY DATETIME DESC"},
             Case{"&SortCol=3;DROP%20T", "ORDER BY FROMUSER DESC, FROMDOMAIN DESC, IP DESC"},
             Case{"&SortCol=99&SortAsc=x", "ORDER BY DATETIME DESC"},
         }) {
        webtest::TestRequest r("GET", "view=message_log_ajax" + c.query, {}, {}, &Db());
        CMessageLog page(r.data);
        std::string orderBy;
        page.BuildOrderBy(orderBy);
        EXPECT_EQ(orderBy, c.orderBy) << c.query;
    }
    // Sorted by sender, ascending: the rows come in that order.
    const auto ids = Ids(Run("view=message_log_ajax&SortCol=3&SortAsc=1&page_size=1000", Global()));
    // Checked first so that the loop below covers the whole fixture; a short or empty list would
    // pass it too easily.
    ASSERT_EQ(ids.size(), rows_.size());
    // Looks at the first sort key alone. Rows with the same mailbox are equal here, whatever their
    // domain or address.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LE(RowOf(ids[i - 1]).fromMailbox, RowOf(ids[i]).fromMailbox) << i;
}

// Runs every kind of search with every pattern, plain and negated: 12 kinds, 10 patterns and 2
// forms make 240 listings. A pattern has to be taken literally, whatever meaning its characters
// have in SQL, in LIKE or in XML.
TEST_F(MessageListing, HostilePatternsSelectExactlyWhatTheyDescribe) {
    // The percent sign and the underscore are LIKE wildcards and the backslash is the escape
    // character of the clause, so a missed escape changes the result: a bare "%" would match any
    // text, and "e_s" would also match "ees". The single quote would end an SQL literal, and "]]>"
    // would end a CDATA section. The 300 letters are longer than the addresses they are compared
    // with.
    const std::vector<std::string> patterns = {"' OR '1'='1",         "%", "_",    "\\",   "]]>",
                                               std::string(300, 'a'), "'", "It's", "100%", "e_s"};
    struct Kind {
        const char* header;
        std::function<bool(const Row&, const std::string&)> test; // non-negated, pattern lower-cased
    };
    // Lowers the text only, since the pattern arrives in lower case already.
    const auto contains = [](const std::string& text, const std::string& p) {
        return Lower(text).find(p) != std::string::npos;
    };
    const auto sender = [](const Row& r) { return r.fromMailbox + "@" + r.fromDomainName; };
    // The subject is lowered before it is compared, as in the clause, which uses LOWER(SUBJECT).
    // The exact address kinds compare the stored text as it is, so a fixture address with capitals
    // would not match here.
    const std::vector<Kind> kinds = {
        {"search_to", [](const Row& r, const std::string& p) { return r.rcptto == p; }},
        {"search_to1", [&](const Row& r, const std::string& p) { return contains(r.rcptto, p); }},
        {"search_to2", [](const Row& r, const std::string& p) { return r.rcptto.rfind(p + "@", 0) == 0; }},
        {"search_to3",
         [](const Row& r, const std::string& p) {
             const std::string end = "@" + p;
             // The length is tested first because the subtraction is unsigned: with a longer
             // pattern it would wrap round to a huge position and compare would throw. The pattern
             // of 300 letters takes this way out.
             return r.rcptto.size() >= end.size() &&
                    r.rcptto.compare(r.rcptto.size() - end.size(), end.size(), end) == 0;
         }},
        {"search_from", [&](const Row& r, const std::string& p) { return sender(r) == p; }},
        {"search_from1", [&](const Row& r, const std::string& p) { return contains(sender(r), p); }},
        {"search_from2", [](const Row& r, const std::string& p) { return r.fromMailbox == p; }},
        {"search_from3", [](const Row& r, const std::string& p) { return r.fromDomainName == p; }},
        {"search_from4", [](const Row& r, const std::string& p) { return r.ip == p; }},
        {"search_subject1", [&](const Row& r, const std::string& p) { return contains(r.subject, p); }},
        {"search_subject2", [](const Row& r, const std::string& p) { return Lower(r.subject).rfind(p, 0) == 0; }},
        {"search_subject3",
         [](const Row& r, const std::string& p) {
             const std::string s = Lower(r.subject);
             return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
         }},
    };
    // Writes any byte that is not a letter or digit as a percent sign and two hex digits, so
    // "100%" is sent as "100%25" and "e_s" as "e%5Fs". Sent bare, a percent sign could be read as
    // the start of an escape. The loop variable is unsigned because isalnum is undefined for
    // negative values, and because a negative one would print as more than two digits.
    const auto encode = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += std::isalnum(c) ? std::string(1, char(c)) : std::string(hex);
        }
        return out;
    };
    for (const Kind& kind : kinds) {
        for (const std::string& pattern : patterns) {
            const std::string p = Lower(pattern);
            for (bool negate : {false, true}) {
                // The pattern is cut to 20 characters so that the long one does not flood the
                // trace.
                SCOPED_TRACE(std::string(kind.header) + " " + pattern.substr(0, 20) + (negate ? " negated" : ""));
                const std::string query = "view=message_log_ajax&page_size=1000&header=" + std::string(kind.header) +
                                          "&pattern=" + encode(pattern) + (negate ? "&not_header=1" : "");
                // Comparing with != turns the predicate round when the search is negated, so the
                // two lists must be exact complements. A row with an empty subject does not
                // contain "it's" and therefore belongs in the negated list. In SQL, a NULL would
                // satisfy neither condition and the row would be missing from both.
                EXPECT_EQ(IdSet(Run(query, Global())), Oracle([&](const Row& r) { return kind.test(r, p) != negate; }));
            }
        }
    }
    // A pattern that finds rows still finds them through every escape.
    EXPECT_EQ(IdSet(Run("view=message_log_ajax&page_size=1000&header=search_subject1&pattern=%27%20OR%20%271%27%3D%271",
                        Global()))
                  .size(),
              Oracle([](const Row& r) { return r.subject.find("' OR '1'='1") != std::string::npos; }).size());
    // Without such a row the size comparison above would hold as 0 equals 0 and prove nothing.
    EXPECT_FALSE(Oracle([](const Row& r) { return r.subject.find("' OR '1'='1") != std::string::npos; }).empty());
}

// A score is accepted as an optional minus sign, digits and a decimal part, as in -1.5 and 3.0. An
// empty value is refused, and so is 1e3, although it is a number in other notations. Of a range,
// the error names the bound that is wrong.
TEST_F(MessageListing, ScoresMustBeDecimalNumbers) {
    struct Case {
        std::string query;
        std::string field; // empty: accepted
    };
    for (const Case& c : {
             Case{"&score=search_score&score_one=5%20OR%201%3D1", "score_one"},
             Case{"&score=search_score_gt&score_one=", "score_one"},
             Case{"&score=search_score_range&score_one=1&score_two=2)%20OR%20(1=1", "score_two"},
             Case{"&score=search_score_lt&score_one=1e3", "score_one"},
             Case{"&score=search_score_lt&score_one=-1.5", ""},
             Case{"&score=search_score&score_one=3.0", ""},
         }) {
        std::string error;
        const std::string xml = Run("view=message_log_ajax" + c.query, Global(), &error);
        if (c.field.empty()) {
            EXPECT_TRUE(error.empty()) << c.query << " " << error;
            continue;
        }
        EXPECT_TRUE(xml.empty()) << c.query;
        EXPECT_NE(error.find("decimal number"), std::string::npos) << error;
        // Named in the text and as the form field.
        EXPECT_EQ(error.rfind(c.field + ":", 0), 0u) << error;
        // Run's error text holds the message, a bar and the form field, so everything from the
        // first bar on must be the field's name.
        EXPECT_EQ(error.substr(error.find('|')), "|" + c.field) << error;
    }
    // Nothing changes either: a bulk action with a bad score is stopped first.
    const int64_t before = Int("select count(*) from messages where retryat=0");
    std::string error;
    // The token is sent along so that its absence cannot be what stops the action.
    Run("view=remote_message_queue_ajax&Action=ReprocessAll&score=search_score&score_one=x" + Token(), Global(),
        &error);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Int("select count(*) from messages where retryat=0"), before);
}

// The refusals differ by caller. A user who names no mail of his own gets 7651, one who names
// another user gets 7654, and an administrator reaching outside his domains gets 7650. User 0 is
// treated like a missing user and does not widen the list. A frame that is allowed answers without
// rows, so its predicate accepts none.
TEST_F(MessageListing, WhoMayListWhat) {
    struct Case {
        const char* name;
        Caller caller;
        std::string query;
        int refusal;                          // its text; 0 when allowed
        std::function<bool(const Row&)> rows; // when allowed
    };
    const int64_t ANN = ann_, A = alpha_.id;
    const std::vector<Case> cases = {
        {"user without scope", Ann(), "view=message_log_ajax", 7651, {}},
        {"user 0 is nobody", Ann(), "view=quarantine_ajax&user=0", 7651, {}},
        {"user of his own mail", Ann(), "view=quarantine_ajax&user=" + std::to_string(ann_), 0,
         [&](const Row& r) { return (r.touser == ANN || r.fromuser == ANN) && r.state == 6 && r.quarant == 1; }},
        {"user of another's mail", Ann(), "view=message_log_ajax&user=" + std::to_string(cy_), 7654, {}},
        {"user naming a domain", Ann(), "view=message_log_ajax&domain=" + std::to_string(alpha_.id), 7651, {}},
        {"admin of alpha, beta's domain",
         AdminOfAlpha(),
         "view=message_log_ajax&domain=" + std::to_string(beta_.id),
         7650,
         {}},
        {"admin of alpha, a user of beta",
         AdminOfAlpha(),
         "view=message_log_ajax&user=" + std::to_string(cy_),
         7650,
         {}},
        {"admin of alpha, a user of alpha", AdminOfAlpha(), "view=message_log_ajax&user=" + std::to_string(ann_), 0,
         [&](const Row& r) { return r.touser == ANN || r.fromuser == ANN; }},
        {"admin of alpha sees only alpha", AdminOfAlpha(), "view=admin_quarantine_ajax", 0,
         [&](const Row& r) { return (r.todomain == A || r.fromdomain == A) && r.state == 6 && r.quarant == 2; }},
        {"frame of an administrative page", Ann(), "view=holding_queue", 7651, {}},
        {"frame of the user quarantine", Ann(), "view=quarantine", 0, [](const Row&) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::string xml = Run(c.query + "&page_size=1000", c.caller, &error);
        if (c.refusal != 0) {
            // The reason as text, no form field, and no page.
            EXPECT_EQ(error, Text(c.refusal) + "|");
            EXPECT_TRUE(xml.empty());
            continue;
        }
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_EQ(IdSet(xml), Oracle(c.rows));
    }
    // Without the log right a user sees no message log, even of his own mail.
    CUserSettingsMap rights(&Db(), ann_);
    rights.Load("UserRights", false);
    // Comes after the table because Ann's cases there expect other answers from the message log
    // than the missing right's 7700.
    rights.SetString("AllowViewMsgLog", "NO");
    ASSERT_TRUE(rights.Save());
    std::string error;
    EXPECT_TRUE(Run("view=message_log_ajax&user=" + std::to_string(ann_), Ann(), &error).empty());
    EXPECT_EQ(error, Text(7700) + "|");
}

TEST_F(MessageListing, RowsShowTheirFieldsAsText) {
    const Row& noSender = Find([](const Row& r) { return r.fromMailbox.empty(); });
    const Row& noSubject = Find([](const Row& r) { return r.subject.empty(); });
    const std::string xml = Run("view=message_log_ajax&page_size=1000", Global());
    // Cuts out one message, from its opening tag up to its closing tag, so that a text found in it
    // cannot come from a neighbour. The closing quote in the search keeps id 12 from matching id
    // 120.
    const auto element = [&](int64_t id) {
        const size_t at = xml.find("<Message id=\"" + std::to_string(id) + "\"");
        return xml.substr(at, xml.find("</Message>", at) - at);
    };
    EXPECT_NE(element(noSender.id).find("<From>" + noSender.ip + "</From>"), std::string::npos);
    EXPECT_NE(element(noSubject.id).find("<Subject>(none)</Subject>"), std::string::npos);
    const Row& quarantined = Find([](const Row& r) { return r.state == 6 && r.quarant == 1; });
    // A held message counts as a failure, while the released one further down, with quarant 3,
    // counts as a success.
    EXPECT_NE(element(quarantined.id).find("success=\"0\" failure=\"1\""), std::string::npos);
    EXPECT_NE(element(quarantined.id).find("<Action>Quarantined</Action>"), std::string::npos);
    const Row& released = Find([](const Row& r) { return r.quarant == 3; });
    EXPECT_NE(element(released.id).find("success=\"1\" failure=\"0\""), std::string::npos);
    const Row& hostile = Find([](const Row& r) { return r.subject == "end ]]>"; });
    EXPECT_NE(element(hostile.id).find("<Subject>end ]]&gt;</Subject>"), std::string::npos) << element(hostile.id);
    const Row& scored = Find([](const Row& r) { return r.score == 2.5; });
    EXPECT_NE(element(scored.id).find("<Score>2.5</Score>"), std::string::npos);
}

// Dates: the local zone's rules, with Python's zoneinfo as the oracle.
class MessageDates : public MessageListing {
protected:
    // Sets the zone for the C library, which takes up the new TZ value at tzset, and remembers it
    // for the Python scripts. It has to run before any of the helpers below, as they put zone_
    // into their scripts.
    void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
        zone_ = zone;
    }
    // Seconds since 1970 (UTC) of a local wall time of the zone.
    int64_t PythonUtc(int y, int mo, int d, int h = 0) {
        char script[512];
        std::snprintf(script, sizeof script,
                      "/usr/bin/python3 -c 'import datetime,zoneinfo;"
                      "print(int(datetime.datetime(%d,%d,%d,%d,tzinfo=zoneinfo.ZoneInfo(\"%s\")).timestamp()))'",
                      y, mo, d, h, zone_.c_str());
        // Output that is not a number makes stoll throw, so a failed script fails the test instead
        // of passing for the moment 0. The script stands in single quotes for the shell, which is
        // why its Python strings use double ones.
        return std::stoll(qmtest::ShellOutput(script));
    }
    // The local wall times of UTC moments, "YYYY-MM-DD hh:mm:ss", one line each.
    std::vector<std::string> PythonLocal(const std::vector<int64_t>& moments) {
        // The moments go into one script as a Python list, so a single process converts them all
        // and the answers keep their order.
        std::string list;
        for (int64_t m : moments) list += (list.empty() ? "" : ",") + std::to_string(m);
        const std::string out = qmtest::ShellOutput(
            "/usr/bin/python3 -c 'import datetime,zoneinfo;z=zoneinfo.ZoneInfo(\"" + zone_ +
            "\");print(\"\\n\".join(datetime.datetime.fromtimestamp(t,z).strftime(\"%Y-%m-%d %H:%M:%S\") for t in [" +
            list + "]))'");
        std::vector<std::string> lines;
        std::istringstream in(out);
        // The newline after the last time ends that line and adds no empty entry, so there are as
        // many lines as moments.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Gives the page's date limits as "start..end" in UTC seconds, or "none" when the query asks
    // for no dates. The request is a global administrator's, so that no scope of a user or a
    // domain comes into it.
    std::string Bounds(const std::string& query) {
        webtest::TestRequest r("GET", query, {}, {}, &Db());
        r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
        CMessageLog page(r.data);
        fb::Timestamp start, end;
        if (!page.BindDateRange(start, end)) return "none";
        return std::to_string(start.ToUnixTime()) + ".." + std::to_string(end.ToUnixTime());
    }
    void CheckZone() {
        struct Day {
            int y, m, d, ey, em, ed;
        };
        // The last Sundays of March and October, alone and with their neighbours.
        for (const Day& day : {Day{2026, 3, 29, 2026, 3, 29}, Day{2026, 3, 28, 2026, 3, 30},
                               Day{2026, 10, 25, 2026, 10, 25}, Day{2026, 10, 24, 2026, 10, 26}}) {
            char query[256];
            std::snprintf(query, sizeof query,
                          "view=message_log_ajax&custom_date=1&start_year=%d&start_month=%d&start_day=%d&end_year=%d"
                          "&end_month=%d&end_day=%d",
                          day.y, day.m, day.d, day.ey, day.em, day.ed);
            const int64_t from = PythonUtc(day.y, day.m, day.d);
            qm::SystemTime next;
            qm::SystemTime last;
            last.wYear = uint16_t(day.ey), last.wMonth = uint16_t(day.em), last.wDay = uint16_t(day.ed);
            // The end is the local midnight after the last day, found by adding a calendar day and
            // converting afterwards. Adding 86400 seconds to the start would be wrong where the
            // clocks change: in Berlin 29 March 2026 has 23 hours (82800 seconds) and 25 October
            // has 25 (90000). In New York the same dates are ordinary days.
            qm::AddDays(last, next, 1);
            const int64_t to = PythonUtc(next.wYear, next.wMonth, next.wDay);
            SCOPED_TRACE(std::string(zone_) + " " + query);
            EXPECT_EQ(Bounds(query), std::to_string(from) + ".." + std::to_string(to));
            // The start belongs to the range and the end does not, so a message at the following
            // midnight counts for the next day.
            EXPECT_EQ(IdSet(Run(std::string(query) + "&page_size=1000", Global())),
                      Oracle([&](const Row& r) { return r.utc >= from && r.utc < to; }));
        }
        // An interval from a local start: an hour, a day, a month (December
        // to January of the next year).
        const int64_t dec15 = 1797292800; // 2026-12-15 00:00:00 as written, read as local time
        struct Interval {
            int summary;
            int64_t start;
            int64_t end;
        };
        // The start parameter is a wall time written as if it were UTC, and has to be moved by the
        // zone's offset. For dec15 the true start is 1797289200 in Berlin, an hour earlier, and
        // 1797310800 in New York, five hours later. The month ends on the same day of the next
        // month, here 31 days on and in a new year.
        for (const Interval& i : {Interval{0, PythonUtc(2026, 12, 15, 0), PythonUtc(2026, 12, 15, 1)},
                                  Interval{1, PythonUtc(2026, 12, 15, 0), PythonUtc(2026, 12, 16, 0)},
                                  Interval{2, PythonUtc(2026, 12, 15, 0), PythonUtc(2027, 1, 15, 0)}}) {
            const std::string query = "view=message_log_ajax&interval_start=" + std::to_string(dec15) +
                                      "&summary=" + std::to_string(i.summary);
            EXPECT_EQ(Bounds(query), std::to_string(i.start) + ".." + std::to_string(i.end)) << query;
        }
        // A summary-1 interval over the change of time in March: 23 hours.
        const int64_t mar29 = 1774742400; // 2026-03-29 00:00:00 as written
        // In Berlin this runs from 1774738800 to 1774821600, which is 82800 seconds; a fixed day
        // of 86400 would end an hour too late.
        EXPECT_EQ(Bounds("view=message_log_ajax&interval_start=" + std::to_string(mar29) + "&summary=1"),
                  std::to_string(PythonUtc(2026, 3, 29)) + ".." + std::to_string(PythonUtc(2026, 3, 30)));
        // Each row's Date by the rules of its own date.
        const std::string xml = Run("view=message_log_ajax&page_size=1000", Global());
        std::vector<int64_t> moments;
        // Taken in the order of rows_, so that local[i] is the time of rows_[i] in the loop below.
        for (const Row& r : rows_) moments.push_back(r.utc);
        const std::vector<std::string> local = PythonLocal(moments);
        ASSERT_EQ(local.size(), rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i) {
            const std::string element = "<Message id=\"" + std::to_string(rows_[i].id) + "\"";
            const size_t at = xml.find(element);
            ASSERT_NE(at, std::string::npos);
            // The 32 characters are the opening tag (6), the time (19) and the closing tag (7).
            // The search starts at the message's own tag, so the first date found is its own.
            EXPECT_EQ(xml.substr(xml.find("<Date>", at), 32), "<Date>" + local[i] + "</Date>") << zone_;
        }
        // A missing day ends the request with the parameter's text.
        std::string error;
        Run("view=message_log_ajax&date_range=5", Global(), &error);
        EXPECT_NE(error.find("start_year"), std::string::npos) << error;
    }
    std::string zone_;
};

TEST_F(MessageDates, Berlin) {
    UseZone("Europe/Berlin");
    CheckZone();
}

// New York lies behind UTC and Berlin ahead of it, so an offset applied with the wrong sign cannot
// pass in both.
TEST_F(MessageDates, NewYork) {
    UseZone("America/New_York");
    CheckZone();
}

// Noon on 29 March in Berlin is 10:00 UTC, while noon the day before is 11:00 UTC, which leaves 23
// hours between them. The range therefore goes back by calendar days at the same wall time, not by
// multiples of 24 hours.
TEST_F(MessageDates, LastDaysEndAtTheClocksTime) {
    UseZone("Europe/Berlin");
    qm::SystemTime noon;
    noon.wYear = 2026, noon.wMonth = 3, noon.wDay = 29, noon.wHour = 12;
    // The clock stands still at this noon, so the end of the range can be compared exactly. The
    // services point to it, so it has to outlive the requests made below.
    pagetest::FixedClock clock(noon);
    Services services;
    services.clock = &clock;
    struct Case {
        int range;
        int64_t from;
    };
    // Local days back over the change of time: 23 and 47 hours.
    for (const Case& c : {Case{14, PythonUtc(2026, 3, 28, 12)}, Case{15, PythonUtc(2026, 3, 27, 12)}}) {
        webtest::TestRequest r("GET", "view=message_log_ajax&date_range=" + std::to_string(c.range), {}, {}, &Db());
        // Hands the request the services with the fixed clock, and has to happen before the page
        // is made from the request's data.
        r.data.Init(&r.response, &r.log, &r.file, &r.http, &Db(), &services);
        CMessageLog page(r.data);
        fb::Timestamp start, end;
        ASSERT_TRUE(page.BindDateRange(start, end));
        EXPECT_EQ(start.ToUnixTime(), c.from) << c.range;
        EXPECT_EQ(end.ToUnixTime(), PythonUtc(2026, 3, 29, 12)) << c.range;
    }
    EXPECT_EQ(Bounds("view=message_log_ajax&date_range=0"), "none");
}

TEST_F(MessageListing, FeedCarriesTheNewestQuarantinedItems) {
    PageDescriptor descriptor;
    // A user's feed without a scope is his own.
    const std::string xml = Run("view=quarantine_rss", Ann(), nullptr, {}, &descriptor);
    EXPECT_EQ(descriptor.contentType, "application/rss+xml");
    const auto expected = Oracle(
        [&](const Row& r) { return (r.touser == ann_ || r.fromuser == ann_) && r.state == 6 && r.quarant == 1; });
    // An empty expectation would be met by an empty feed, so the fixture must hold such mail for
    // Ann.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(IdSet(xml), expected);
    // Rendered by the feed template: XML that xmllint reads and whose items
    // Python's xml.etree finds, the hostile subject intact.
    const auto page = files_.WriteFile("feed.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml);
    const std::string feed = (files_.Path() / "feed.rss").string();
    // Stops the test on failure, because the steps after it read the file written here. The
    // stylesheet comes from the source directory, so the real template is what gets tried.
    ASSERT_EQ(qmtest::RunShell("xsltproc --nonet " + std::string(QM_SOURCE_DIR) + "/Templates/quarantine_rss.xsl " +
                               page.string() + " > " + feed),
              0);
    EXPECT_EQ(qmtest::RunShell("xmllint --noout " + feed), 0);
    // Prints two lines, the number of items and the number whose title is exactly "end ]]>". The
    // parser has undone the XML escapes by then, so an escape applied twice or left out would
    // change the second number. With five items, two of them so titled, the output is "5", a
    // newline, "2" and a newline.
    const std::string items = qmtest::ShellOutput(
        "/usr/bin/python3 -c 'import sys,xml.etree.ElementTree as E;"
        "t=E.parse(sys.argv[1]);i=t.findall(\"channel/item\");"
        "print(len(i));print(sum(1 for x in i if x.findtext(\"title\")==\"end ]]>\"))' " +
        feed);
    const auto hostile = Oracle([&](const Row& r) {
        return (r.touser == ann_ || r.fromuser == ann_) && r.state == 6 && r.quarant == 1 && r.subject == "end ]]>";
    });
    ASSERT_FALSE(hostile.empty());
    EXPECT_EQ(items, std::to_string(expected.size()) + "\n" + std::to_string(hostile.size()) + "\n");
}

} // namespace
} // namespace msglogtest
