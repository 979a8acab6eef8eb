// Option words and the decimal reader of the entity methods.
#include "xmlrpc/XmlRpcOptions.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

// Checks how ReadOptions walks a parameter list against a word table, and how ReadDecimal turns
// text into a 64-bit number. The flag beside each word says whether the next parameter is its
// value. Args builds the parameters, Scan records what the walk reports as one line of text, and
// the tests compare that line and the final OptionScan.
constexpr std::array<OptionWord, 5> kDomainWords{{
    {"limitusers", true},
    {"password", true},
    {"nouvs", false},
    {"uvs", false},
    {"newdomain", true},
}};

// Marks each text as a string parameter; tests that need another type write the OptionArg with
// false by hand.
std::vector<OptionArg> Args(std::initializer_list<const char*> texts) {
    std::vector<OptionArg> args;
    for (const char* t : texts) args.push_back({true, t});
    return args;
}

// The words seen, as "word=value" or "word", joined by blanks.
std::string Scan(const std::vector<OptionArg>& args, OptionScan* result = nullptr) {
    std::string seen;
    // The walk starts at index 1, past the positional parameter. The callback gets the word's
    // index in the table and a null value for words that take none; returning true keeps the walk
    // going.
    const OptionScan scan = ReadOptions(args, 1, kDomainWords, [&](size_t w, const std::string* value) {
        if (!seen.empty()) seen += ' ';
        seen += std::string(kDomainWords[w].word);
        if (value) seen += "=" + *value;
        return true;
    });
    if (result) *result = scan;
    return seen;
}

TEST(XmlRpcOptions, WordsInOrderWithoutRegardToCase) {
    struct Case {
        std::vector<OptionArg> args;
        std::string seen;
        OptionScan result;
    };
    // With "uvs", "limitusers" the walk reports uvs, then finds no parameter left for limitusers:
    // it ends as MissingValue without reporting that word, and what was seen before stands.
    const Case cases[] = {
        {Args({"a.test", "limitusers", "50", "nouvs"}), "limitusers=50 nouvs", OptionScan::Done},
        {Args({"a.test", "nouvs", "uvs"}), "nouvs uvs", OptionScan::Done},
        {Args({"a.test", "LimitUsers", "7", "NOUVS"}), "limitusers=7 nouvs", OptionScan::Done},
        // Unknown words and values without their word are skipped.
        {Args({"a.test", "colour", "50", "uvs"}), "uvs", OptionScan::Done},
        // A value is consumed even when it reads like a word.
        {Args({"a.test", "password", "nouvs"}), "password=nouvs", OptionScan::Done},
        // The first parameter is positional, never a word.
        {Args({"nouvs"}), "", OptionScan::Done},
        {Args({"a.test", "uvs", "limitusers"}), "uvs", OptionScan::MissingValue},
        {{{true, "a.test"}, {false, ""}, {true, "nouvs"}}, "nouvs", OptionScan::Done},
    };
    for (const auto& c : cases) {
        OptionScan result{};
        EXPECT_EQ(Scan(c.args, &result), c.seen) << c.args.back().text;
        EXPECT_EQ(result, c.result) << c.seen;
    }
}

TEST(XmlRpcOptions, ParameterOfAnotherTypeIsNoWord) {
    std::vector<OptionArg> args{{true, "a.test"}, {false, "nouvs"}, {true, "uvs"}};
    EXPECT_EQ(Scan(args), "uvs");
}

TEST(XmlRpcOptions, RefusedValueStopsTheWalk) {
    const auto args = Args({"a.test", "password", "x", "nouvs"});
    int calls = 0;
    // Refusing password=x ends the walk at once, so nouvs is never reported and the count stays at
    // 1.
    const OptionScan result = ReadOptions(args, 1, kDomainWords, [&](size_t, const std::string*) {
        ++calls;
        return false;
    });
    EXPECT_EQ(result, OptionScan::Stopped);
    EXPECT_EQ(calls, 1);
}

TEST(XmlRpcOptions, DecimalReader) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Leading blanks and one sign are accepted, then digits up to the first other character:
    // "12abc" gives 12, while " - 3" gives 0 because a blank follows the sign. Values out of range
    // stop at the nearest limit, so one above kMax still reads as kMax.
    const std::pair<const char*, int64_t> cases[] = {
        {"50", 50},
        {"  42", 42},
        {"\t-1", -1},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {" - 3", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-99999999999999999999", kMin},
        {"123456789012345678901", kMax},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ReadDecimal(text), expected) << '"' << text << '"';
}

} // namespace
