/*
 * Checks the text helpers in four groups: wildcard matching, Base64, edits in char buffers, and
 * functions on standard strings. Tables state the rules one case at a time; for wildcards and
 * Base64, seeded random input is also compared with a second opinion, namely Python's fnmatch, a
 * plain backtracking walk, or OpenSSL. The helpers at the top run shell commands and wrap the
 * in-place Base64 calls so that the tests can work with strings. The tests share no state and need
 * no particular order.
 */
#include "foundation/text/TextFunctions.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs a command and returns what it printed; nullopt-like empty flag when it failed.
bool RunAndCapture(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // pclose gives the command's wait status, which is 0 only after a normal exit with code 0. A
    // command that fails late can therefore return false and still leave partial text in output.
    return pclose(pipe) == 0;
}

// popen goes through the shell, whose built-in "command -v" exits with 0 when the name can be run;
// the answer is that status, as the printed path is thrown away.
bool HaveProgram(const char* name) {
    std::string ignored;
    return RunAndCapture(std::string("command -v ") + name + " >/dev/null 2>&1", ignored);
}

std::string Encode(const std::string& bytes) {
    // Encoding happens in place, so the buffer is sized for the result: 4 input bytes need 4 * ((4
    // + 2) / 3) + 1 = 9, eight characters and the NUL. The 'x' filling keeps a leftover zero byte
    // from passing for the terminator that the encoder has to write.
    std::vector<char> buf(4 * ((bytes.size() + 2) / 3) + 1, 'x');
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    const int n = Base64Encode(static_cast<int>(bytes.size()), buf.data());
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf.data()));
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string Decode(std::string text) {
    text.push_back('\0');
    Base64Decode(text.data());
    // The result is read up to its first NUL, so this helper suits plain text only; the test with
    // random bytes compares memory instead.
    return std::string(text.data());
}

// ---- Wildcards -------------------------------------------------------------------

TEST(Wildcard, NoCaseTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // '#' stands for a run of one or more digits, and the run gives digits back when the rest
    // needs them: in "#5" on "12345" it takes "1234", in "#?" on "123" it takes "12". "10.#.#.#"
    // fails on "10.1.22" because the last '#' has no digit left.
    const Case cases[] = {
        {"?bc", "abc", true},
        {"a\\*", "a*", true},
        {"a\\*", "ab", false},
        {"a\\?", "a?", true},
        {"a\\?", "ax", false},
        {"a\\b", "a\\b", true}, // a backslash before anything else is a byte
        {"*.xy.z", "a.XY.z", true},
        {"#", "12a", false},
        {"#", "12", true},
        {"#", "#", true}, // '#' also matches itself
        {"#", "", false},
        {"a*", "a", true},
        {"*a", "", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"*", "anything at all", true},
        {"user?@*", "User1@host", true},
        {"10.#.#.#", "10.1.22.255", true},
        {"10.#.#.#", "10.1.22", false},
        {"10.#.#.#", "10.1.x.255", false},
        {"#5", "12345", true}, // a shorter run of digits is tried
        {"a#b#", "a1b22", true},
        {"#?", "123", true},
        {"*@EXAMPLE.com", "bob@example.COM", true},
        {"***b", "aaab", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatchNoCase(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    // A null pattern or a null text is answered with "no match" and is not an error.
    EXPECT_FALSE(WildcardMatchNoCase(nullptr, "x"));
    EXPECT_FALSE(WildcardMatchNoCase("x", nullptr));
}

TEST(Wildcard, ExactTable) {
    EXPECT_FALSE(WildcardMatch("A?c", "abc"));
    EXPECT_TRUE(WildcardMatch("a?c", "abc"));
    EXPECT_TRUE(WildcardMatch("*.Log", "x.Log"));
    EXPECT_FALSE(WildcardMatch("*.Log", "x.log"));
    EXPECT_TRUE(WildcardMatch("#", "#")); // no digit runs here
    EXPECT_FALSE(WildcardMatch("#", "1"));
    EXPECT_TRUE(WildcardMatch("a\\*", "a\\xyz")); // no escapes either
}

// The matcher must agree with an independent implementation of the same
// language: Python's fnmatchcase on patterns of '*', '?' and plain letters.
TEST(Wildcard, AgreesWithPythonFnmatch) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    // The fixed seed yields the same pairs on every run, so a reported mismatch can be reproduced.
    std::mt19937 rng(20261213);
    // '*' and '?' are listed twice to make them more frequent, two chances in seven each. '#' and
    // '\' are left out because fnmatch does not give them the meaning they have here.
    const std::string patternAlphabet = "ab**??c";
    const std::string textAlphabet = "abcABC";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 3000; ++i) {
        std::string pattern, text;
        const int pl = static_cast<int>(rng() % 8), tl = static_cast<int>(rng() % 10);
        for (int k = 0; k < pl; ++k) pattern += patternAlphabet[rng() % patternAlphabet.size()];
        for (int k = 0; k < tl; ++k) text += textAlphabet[rng() % textAlphabet.size()];
        pairs.emplace_back(pattern, text);
    }
    qmtest::TempDir dir("qmwild");
    std::string lines;
    // Tab and newline can separate the fields because neither alphabet contains them. The script
    // strips just the newline, so an empty pattern or text still leaves the tab and splits into
    // two fields.
    for (const auto& [p, t] : pairs) lines += p + "\t" + t + "\n";
    const auto input = dir.WriteFile("pairs.txt", lines);
    // Only the text is lowered in the script, as the patterns hold no capitals; fnmatchcase itself
    // does not fold case.
    const auto script = dir.WriteFile("check.py",
                                      "import sys, fnmatch\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    p, t = line.rstrip('\\n').split('\\t')\n"
                                      "    print(1 if fnmatch.fnmatchcase(t.lower(), p) else 0)\n");
    std::string output;
    ASSERT_TRUE(RunAndCapture("python3 " + script.string() + " " + input.string(), output));
    // Each verdict is one digit and a newline, so 3000 pairs give 6000 bytes and the verdict of
    // pair i stands at 2 * i. The check has to stop the test, or the indexing below could run past
    // the output.
    ASSERT_EQ(output.size(), pairs.size() * 2);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const bool expected = output[2 * i] == '1';
        EXPECT_EQ(WildcardMatchNoCase(pairs[i].first.c_str(), pairs[i].second.c_str()), expected)
            << pairs[i].first << " ~ " << pairs[i].second;
    }
}

// The backtracking walk the matcher's rules describe, step by step; slow, but
// an independent statement of what '#', '\' and '*' mean.
bool WalkMatch(const char* p, const char* t) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (;;) {
        // A run of stars means the same as one, and at the end of the pattern it takes whatever is
        // left. Otherwise the rest is tried at each remaining position; the empty tail need not be
        // tried, since a rest that does not begin with '*' needs at least one byte.
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            for (; *t; ++t)
                if (WalkMatch(p, t)) return true;
            return false;
        }
        // This comes after the star case so that trailing stars can still match an exhausted text.
        if (!*t) return !*p;
        if (!*p) return false;
        bool literal = false;
        // The backslash is skipped and the next byte compared as itself. The flag is needed for
        // '?', which is tested below; an escaped '*' is already past the star test of this round.
        if (*p == '\\' && (p[1] == '*' || p[1] == '?')) ++p, literal = true;
        if (*p == '?' && !literal) {
            ++p, ++t;
            continue;
        }
        // The plain comparison goes before the digit run, which is how '#' matches a '#' in the
        // text; a digit never equals '#', so it falls through to the run.
        if (lower(*p) == lower(*t)) {
            ++p, ++t;
            continue;
        }
        if (*p != '#' || !digit(*t)) return false;
        ++p;
        // Tries the shortest run first and lengthens it digit by digit. For "#5" on "12345" the
        // rest "5" is tried on "2345", "345", "45" and then "5", which matches. Once the run is at
        // its longest, the outer loop carries on without recursion.
        while (digit(t[1])) {
            if (WalkMatch(p, t + 1)) return true;
            ++t;
        }
        ++t;
    }
}

TEST(Wildcard, AgreesWithTheBacktrackingWalk) {
    std::mt19937 rng(1102);
    // Both alphabets hold the special characters, so escapes, literal '#' and digit runs meet
    // often. At most 6 pattern and 8 text characters keep the exponential walk cheap.
    const std::string patternAlphabet = "a1#*?\\";
    const std::string textAlphabet = "a1#2A*?\\";
    for (int i = 0; i < 20000; ++i) {
        std::string pattern, text;
        const int pl = static_cast<int>(rng() % 7), tl = static_cast<int>(rng() % 9);
        for (int k = 0; k < pl; ++k) pattern += patternAlphabet[rng() % patternAlphabet.size()];
        for (int k = 0; k < tl; ++k) text += textAlphabet[rng() % textAlphabet.size()];
        ASSERT_EQ(WildcardMatchNoCase(pattern.c_str(), text.c_str()), WalkMatch(pattern.c_str(), text.c_str()))
            << pattern << " ~ " << text;
    }
}

// Patterns of 64 elements and more take a different path through the matcher;
// a long common prefix must not change any answer.
TEST(Wildcard, LongPatternsAgreeWithShortOnes) {
    std::mt19937 rng(64);
    const std::string patternAlphabet = "a1#*?\\";
    const std::string textAlphabet = "a1#2A";
    // 70 literal letters put even an empty pattern above 64 elements. The prefix can only be used
    // up one letter for one letter, so what follows it must get the same answer as it does alone.
    const std::string prefix(70, 'p');
    for (int i = 0; i < 3000; ++i) {
        std::string pattern, text;
        const int pl = static_cast<int>(rng() % 7), tl = static_cast<int>(rng() % 9);
        for (int k = 0; k < pl; ++k) pattern += patternAlphabet[rng() % patternAlphabet.size()];
        for (int k = 0; k < tl; ++k) text += textAlphabet[rng() % textAlphabet.size()];
        EXPECT_EQ(WildcardMatchNoCase(pattern.c_str(), text.c_str()),
                  WildcardMatchNoCase((prefix + pattern).c_str(), (prefix + text).c_str()))
            << pattern << " ~ " << text;
        EXPECT_EQ(WildcardMatch(pattern.c_str(), text.c_str()),
                  WildcardMatch((prefix + pattern).c_str(), (prefix + text).c_str()))
            << pattern << " ~ " << text;
    }
}

// The pattern has 42 elements and the text 10240 letters but no 'b'. A matcher that backtracks
// through every star would try an astronomical number of splits before giving up, so a regression
// shows as a test that does not finish.
TEST(Wildcard, ManyStarsOnALongTextEnd) {
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += "*a";
    pattern += "*b";
    const std::string text(10 * 1024, 'a');
    EXPECT_FALSE(WildcardMatchNoCase(pattern.c_str(), text.c_str()));
    EXPECT_TRUE(WildcardMatchNoCase(pattern.c_str(), (text + "b").c_str()));
    EXPECT_FALSE(WildcardMatch(pattern.c_str(), text.c_str()));
}

// ---- Base64 --------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
    const std::map<std::string, std::string> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"ab", "YWI="},
    };
    // Each pair is checked in both directions. For "ab" the 16 bits split into 6, 6 and 4; the
    // last four are filled up with zeros to give 'I', and one '=' completes the group: "YWI=".
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Encode(plain), encoded);
        EXPECT_EQ(Decode(encoded), plain);
    }
}

TEST(Base64, DecodeStopsAtTheFirstForeignByte) {
    EXPECT_EQ(Decode("YWJj\r\nZGVm"), "abc");
    EXPECT_EQ(Decode("YWJj ZGVm"), "abc");
    // "YW" carries 12 bits: the first eight make 'a' and the other four are dropped.
    EXPECT_EQ(Decode("YW=Jj"), "a");   // padding ends it
    EXPECT_EQ(Decode("YWJjZ"), "abc"); // six bits left over are dropped
    EXPECT_EQ(Decode("!YWJj"), "");
    EXPECT_EQ(Decode(""), "");
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('b'), 11);
    EXPECT_EQ(HexDigitValue('F'), 15);
    // A byte that is no hex digit yields 0 as well, so the value alone does not tell it from a
    // real '0'.
    EXPECT_EQ(HexDigitValue('g'), 0);
}

TEST(Base64, RandomBytesAgainstOpenSsl) {
    std::mt19937 rng(4648);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 199, which covers all three remainders by 3 and so every form of
        // padding.
        std::string bytes(rng() % 200, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        // EVP_EncodeBlock also writes a NUL after the characters but leaves it out of the length
        // it returns, hence the extra byte.
        std::vector<unsigned char> reference(4 * ((bytes.size() + 2) / 3) + 1);
        const int n = EVP_EncodeBlock(reference.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
        const std::string encoded = Encode(bytes);
        ASSERT_EQ(encoded, std::string(reinterpret_cast<const char*>(reference.data()), static_cast<size_t>(n)));
        // Decoding gives the bytes back (checked by length, since they may hold NUL).
        std::string buf = encoded + '\0';
        Base64Decode(buf.data());
        ASSERT_EQ(std::memcmp(buf.data(), bytes.data(), bytes.size()), 0);
    }
}

// ---- Buffer edits -----------------------------------------------------------------

TEST(BufferEdits, InsertAppendFind) {
    char buf[64] = "hello world";
    InsertText(buf, "big ", 6);
    EXPECT_STREQ(buf, "hello big world");
    // 15 is the current length, so this position is still valid and means appending; 99 in the
    // next call lies past the end, and the buffer stays as it was.
    InsertText(buf, "!", 15);
    EXPECT_STREQ(buf, "hello big world!");
    InsertText(buf, "?", 99);
    EXPECT_STREQ(buf, "hello big world!");

    char small[8] = "abc";
    AppendBounded(small, "defg", sizeof small); // 7 bytes + NUL fit
    EXPECT_STREQ(small, "abcdefg");
    AppendBounded(small, "h", sizeof small);
    EXPECT_STREQ(small, "abcdefg");
    // Nothing can be compared here; the point is that a null buffer is accepted and the call
    // returns.
    AppendBounded(nullptr, "x", 4);

    const char* text = "MAIL FROM:<a@b> AUTH=<>";
    EXPECT_EQ(FindNoCase(text, "from:"), text + 5);
    EXPECT_EQ(FindNoCase(text, "rcpt"), nullptr);

    char param[64] = "SIZE=10 Auth=<x@y> auth=<>";
    RemoveAuthParam(param);
    EXPECT_STREQ(param, "SIZE=10 x@y> >");

    // The copy comes from new[] and belongs to the caller, who must release it with delete[]. A
    // null source gives null rather than an empty string.
    char* copy = DuplicateString("dup");
    EXPECT_STREQ(copy, "dup");
    delete[] copy;
    EXPECT_EQ(DuplicateString(nullptr), nullptr);
}

TEST(BufferEdits, ReplaceBounded) {
    char buf[512];
    std::string text;
    for (int i = 0; i < 40; ++i) text += "$sender$ ";
    std::strcpy(buf, text.c_str()); // 360 bytes
    ReplaceNoCase(buf, "$SENDER$", "someone@example.org", sizeof buf);
    const std::string result = buf;
    EXPECT_LE(result.size(), 511u);
    // Each replacement adds 11 bytes: 13 fit (360 + 143 = 503), the 14th would not.
    size_t count = 0;
    for (size_t p = result.find("someone"); p != std::string::npos; p = result.find("someone", p + 1)) ++count;
    EXPECT_EQ(count, 13u);
    EXPECT_EQ(result.size(), 503u);

    char loop[64] = "aAa";
    ReplaceNoCase(loop, "a", "xa", sizeof loop); // inserted text is not searched again
    EXPECT_STREQ(loop, "xaxaxa");

    char first[256] = "Hello NAME, hello name";
    ReplaceFirstNoCase(first, "name", "Bob");
    EXPECT_STREQ(first, "Hello Bob, hello name");
    char longer[256];
    // ReplaceFirstNoCase is given no size. 250 letters plus the 10 new ones would need 261 bytes
    // with the NUL, so the result is cut to 255 characters, which exactly fills this 256-byte
    // buffer.
    std::memset(longer, 'x', 250);
    std::strcpy(longer + 250, "TAG");
    ReplaceFirstNoCase(longer, "tag", "0123456789");
    EXPECT_EQ(std::strlen(longer), 255u);
}

TEST(BufferEdits, TrimCutKeep) {
    char t[32] = " \t\r\nx y\r\n\t ";
    TrimText(t);
    EXPECT_STREQ(t, "x y");

    char spans[32] = "a (b (c) d) e";
    // The call returns false when it finds nothing to remove, which ends the loop. Spaces around a
    // span are kept, hence the two in the result.
    while (RemoveDelimitedSpan(spans, "(", ')')) {
    }
    EXPECT_STREQ(spans, "a  e");
    char quotes[32] = "x \"y\" z";
    // With the same mark on both sides, the second quote has to count as the closing one and not
    // as a nested opening.
    EXPECT_TRUE(RemoveDelimitedSpan(quotes, "\"", '"'));
    EXPECT_STREQ(quotes, "x  z");
    char unclosed[32] = "a (b (c) d";
    EXPECT_TRUE(RemoveDelimitedSpan(unclosed, "(", ')')); // the inner span takes the only ')'
    EXPECT_STREQ(unclosed, "a b  d");                     // so only the outer '(' goes
    EXPECT_FALSE(RemoveDelimitedSpan(unclosed, "(", ')'));
    char tag[32] = "k=1; p=abc; q=2";
    // The opening mark may be longer than one character, and both marks go with the span: "p=abc;"
    // disappears while the space before it stays.
    EXPECT_TRUE(RemoveDelimitedSpan(tag, "p=", ';'));
    EXPECT_STREQ(tag, "k=1;  q=2");

    char quoted[32] = "x=\"a,b\",c";
    // The last argument makes quotes protect what they enclose, so the comma at index 4 is passed
    // over and the cut falls at index 7. Without a closing quote, or with false, the comma at
    // index 4 already cuts.
    CutAtUnquoted(quoted, ",", true);
    EXPECT_STREQ(quoted, "x=\"a,b\"");
    char unmatched[32] = "x=\"a,b";
    CutAtUnquoted(unmatched, ",", true);
    EXPECT_STREQ(unmatched, "x=\"a");
    char plain[32] = "x=\"a,b\",c";
    CutAtUnquoted(plain, ",", false);
    EXPECT_STREQ(plain, "x=\"a");

    char keep[32] = "\"a;b\"; rest";
    // The first ';' is inside quotes and is skipped; the second one goes together with everything
    // before it. When the mark does not occur, as in the next case, the text is left whole.
    KeepAfterUnquoted(";", keep, true);
    EXPECT_STREQ(keep, " rest");
    char none[32] = "abc";
    KeepAfterUnquoted("X", none, false);
    EXPECT_STREQ(none, "abc");

    char c1[16] = "a.b.c";
    CutAtChar(c1, '.');
    EXPECT_STREQ(c1, "a");
    CutAtChar(nullptr, '.');
    char c2[32] = "a.COM.b.com.x";
    // The last ".com" starts at index 7, and everything from there on goes, including the ".x"
    // behind it.
    CutAtLast(c2, ".com");
    EXPECT_STREQ(c2, "a.COM.b");
    char c3[16] = "k:v:w";
    EXPECT_TRUE(RemoveThroughChar(':', c3));
    EXPECT_STREQ(c3, "v:w");
    EXPECT_FALSE(RemoveThroughChar('#', c3));
    EXPECT_STREQ(c3, "v:w");
}

// ---- Standard strings ---------------------------------------------------------------

TEST(StringFunctions, EqualsStartsAndEndsWithoutRegardToCase) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text, other;
        bool equals, startsWith, endsWith;
    };
    // The sv suffix keeps the full length of literals with a NUL inside; converted from a plain
    // pointer, they would end at that byte.
    const Case cases[] = {
        {"ABC", "abc", true, true, true},
        {"abc", "abcd", false, false, false}, // longer than the text
        {"Content-Type: x", "content-type", false, true, false},
        {"file.PDF", ".pdf", false, false, true},
        {"", "", true, true, true}, // the empty text begins and ends every text
        {"x", "", false, true, true},
        {"@[", "`{", false, false, false},             // the bytes beside A-Z and a-z are no letters
        {"\xC4\xD6", "\xE4\xF6", false, false, false}, // nor are Latin-1's, in any locale
        {"a\0b"sv, "A\0B"sv, true, true, true},        // a NUL byte is compared like any other
        {"a\0b"sv, "a", false, true, false},
        {"a\0b"sv, "a\0c"sv, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " / " +
                     testing::PrintToString(std::string(c.other)));
        EXPECT_EQ(StringEquals(c.text, c.other), c.equals);
        // Equality must hold in both directions; the prefix and suffix tests are asked one way
        // only, since swapping the arguments changes the question.
        EXPECT_EQ(StringEquals(c.other, c.text), c.equals);
        EXPECT_EQ(StringStartsWith(c.text, c.other), c.startsWith);
        EXPECT_EQ(StringEndsWith(c.text, c.other), c.endsWith);
    }
}

TEST(StringFunctions, FirstIsNoCase) {
    struct Case {
        std::vector<std::string> list;
        const char* word;
        bool expected;
    };
    const Case cases[] = {
        {{}, "error", false}, // an empty list has no first word
        {{""}, "", true},
        {{"ERROR"}, "error", true},
        {{"error", "pass"}, "pass", false}, // only the first entry counts
        {{"errors"}, "error", false},       // whole words, not prefixes
        {{"err"}, "error", false},
        {{"\xC9RROR"}, "\xE9rror", false}, // Latin-1 letters are not folded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.list) + " / " + c.word);
        EXPECT_EQ(FirstIsNoCase(c.list, c.word), c.expected);
    }
}

TEST(StringFunctions, FindNoCase) {
    using namespace std::string_view_literals;
    constexpr size_t npos = std::string_view::npos;
    struct Case {
        std::string_view text, part;
        size_t from, expected;
    };
    const Case cases[] = {
        {"Parsing message <x>", "PARSING MESSAGE <", 0, 0},
        {"<p><A href=x>", "<a ", 0, 3},
        {"http://a HTTP://b", "http://", 1, 9}, // the search starts at from
        {"http://a", "http://", 1, npos},
        {"abc", "abcd", 0, npos}, // longer than the text
        {"abc", "", 2, 2},        // an empty part occurs where the search starts
        {"abc", "", 4, npos},     // but not past the end
        {"abc", "c", 9, npos},
        {"[@", "{`", 0, npos},          // only A-Z and a-z fold
        {"\xC9t\xE9", "\xE9", 0, 2},    // Latin-1 letters compare as bytes
        {"a\0bA\0B"sv, "A\0b"sv, 1, 3}, // a NUL byte is compared like any other
        {"a\0b"sv, "ab", 0, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " / " + testing::PrintToString(std::string(c.part)) +
                     " from " + std::to_string(c.from));
        EXPECT_EQ(FindNoCase(c.text, c.part, c.from), c.expected);
    }
}

TEST(StringFunctions, Comparisons) {
    EXPECT_TRUE(ContainsNoCase("X-Spam-Flag: YES", "spam-flag"));
    EXPECT_FALSE(ContainsNoCase("abc", "abcd"));

    EXPECT_TRUE(StringLessNoCase("abc", "ABD"));
    // Texts that differ only in case are not less than each other in either order. An ordered map
    // takes that for equality, which is why the key "View" is found as "view" below.
    EXPECT_FALSE(StringLessNoCase("ABC", "abc"));
    EXPECT_TRUE(StringLessNoCase("ab", "ABC"));
    EXPECT_FALSE(StringLessNoCase("abc", "AB"));
    std::map<std::string, int, NoCaseLess> params{{"View", 1}};
    EXPECT_EQ(params.count("view"), 1u);
}

TEST(StringFunctions, Edits) {
    struct Case {
        std::string in;
        std::string expected;
    };
    // Quoted names, remarks in parentheses and angle brackets go, and the ends are trimmed. Inner
    // spaces are not joined: "a (x) b (y)" keeps the two that stood around "(x)".
    const Case addresses[] = {
        {"\"Box\" <box@host>", "box@host"},
        {"box@host (Box)", "box@host"},
        {"< >", ""},
        {" \"\" ", ""},
        {"  box@host\r\n", "box@host"},
        {"<box@host", "box@host"},
        {"a (x) b (y)", "a  b"},
    };
    for (const auto& c : addresses) {
        std::string s = c.in;
        CleanAddressString(s);
        EXPECT_EQ(s, c.expected) << c.in;
    }

    // Only the end is trimmed here; the leading line break and space stay, unlike with TrimText.
    std::string t = "\r\n x \t\r\n";
    TrimString(t);
    EXPECT_EQ(t, "\r\n x");

    std::string a = "path//";
    // One trailing character is removed per call, not the whole run.
    TrimTrailingChar(a, '/');
    EXPECT_EQ(a, "path/");
    std::string e = "key=value=x";
    // The first '=' decides in both calls: this one drops "key=", and EraseFromChar then drops
    // "=x".
    EraseThroughChar('=', e);
    EXPECT_EQ(e, "value=x");
    EraseFromChar('=', e);
    EXPECT_EQ(e, "value");
    std::string dir = "/var/spool";
    // The character appended is '/', and only when the text does not already end in it; an empty
    // text becomes "/".
    AppendBackslash(dir);
    EXPECT_EQ(dir, "/var/spool/");
    AppendBackslash(dir);
    EXPECT_EQ(dir, "/var/spool/");
    std::string empty;
    AppendBackslash(empty);
    EXPECT_EQ(empty, "/");

    EXPECT_EQ(IntToString(-42), "-42");
    std::string lower = "ÄBC";
    // Unlike the comparisons above, this one also folds letters outside ASCII, such as a two-byte
    // UTF-8 sequence.
    MakeLowerUtf8(lower);
    EXPECT_EQ(lower, "äbc");
    std::string r = "a b c";
    RemoveChar(r, ' ');
    EXPECT_EQ(r, "abc");

    std::string s = "Aa-aA";
    // True makes the search respect case, so the capitals stay. The 'a' inside each inserted "[a]"
    // is not replaced again, or the call would never end.
    ReplaceAll(s, "a", "[a]", true);
    EXPECT_EQ(s, "A[a]-[a]A");
    s = "Aa-aA";
    ReplaceAll(s, "a", "aa", false);
    EXPECT_EQ(s, "aaaa-aaaa");
    // An empty search text would occur at every position without using anything up, so it changes
    // nothing.
    ReplaceAll(s, "", "x", false);
    EXPECT_EQ(s, "aaaa-aaaa");
}

} // namespace
