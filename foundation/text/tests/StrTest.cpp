/*
 * Pins down CStr: formatting in a Windows dialect of printf, the language a string carries, texts
 * loaded by number, edits, searches and token reading. Tables of cases compare results with
 * literals, and the JavaScript escaping is also evaluated by Node. The configured language, its
 * provider and the language text loader are process-wide, so a test that sets one of them holds a
 * StrSeamGuard, which puts defaults back for the next test. Token reading moves a position kept in
 * the string, so those checks depend on the order of their calls.
 */
#include "foundation/text/Str.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Restores the process-wide seams after a test changes them.
class StrSeamGuard {
public:
    // Sets fixed defaults rather than the values found before the test. As a destructor it also
    // runs when a failed ASSERT leaves the test early.
    ~StrSeamGuard() {
        CStr::SetConfiguredLanguageProvider(nullptr);
        CStr::SetConfiguredLanguage("en");
        CStr::SetLanguageTextLoader(nullptr);
    }
};

// ---- Formatting ----------------------------------------------------------------

TEST(StrFormat, WindowsDialectAndCommonForms) {
    // Both numbers need 64 bits, so a lost size prefix would show. The second is also above
    // INT64_MAX, about 9.22e18, and would print as negative if read as signed.
    const int64_t big = 9'000'000'000'123LL;
    const uint64_t huge = 18'000'000'000'000'000'000ULL;
    struct Case {
        std::string got;
        const char* expected;
    };
    // The results are kept as std::string, so they outlive the temporary CStr objects. In the
    // "%5.1f" row 2.25 is exact in binary, so the tie goes to the even digit: 2.2, padded to five
    // places.
    const Case cases[] = {
        {CStr().Format("%I64d", big), "9000000000123"},
        {CStr().Format("%I64d", static_cast<int64_t>(-9'000'000'000LL)), "-9000000000"},
        {CStr().Format("%I64u", huge), "18000000000000000000"},
        {CStr().Format("%I64X", static_cast<uint64_t>(0xABCDEF0123ULL)), "ABCDEF0123"},
        {CStr().Format("[%12I64d]", static_cast<int64_t>(42)), "[          42]"},
        {CStr().Format("%-5I64u|", static_cast<uint64_t>(7)), "7    |"},
        {CStr().Format("%I32d", -3), "-3"},
        {CStr().Format("%Iu", static_cast<size_t>(12345)), "12345"},
        {CStr().Format("%hs and %ws", "narrow", L"wide"), "narrow and wide"},
        {CStr().Format("%s=%d (%5.1f%%)", "x", 3, 2.25), "x=3 (  2.2%)"},
        {CStr().Format("%lld|%llu", -1LL, 1ULL << 63), "-1|9223372036854775808"},
        {CStr().Format("%c%c", 'o', 'k'), "ok"},
        {CStr().Format("%08.3f", 3.14159), "0003.142"},
        {CStr().Format("%x", 255u), "ff"},
        {CStr().Format("%s", ""), ""},
        {CStr().Format("no conversions"), "no conversions"},
        {CStr().Format("%2$s %1$s", "world", "hello"), "hello world"},
        {CStr().Format("%*d", 4, 7), "   7"},
        // "%ld" is 32-bit in this dialect, whatever the caller's integer type.
        {CStr().Format("SIZE=%ld", 1234567), "SIZE=1234567"},
        {CStr().Format("%09ld|%ld", 42L, -5), "000000042|-5"},
        {CStr().Format("%lu %lx", 4000000000u, 255u), "4000000000 ff"},
        {CStr().Format("%lf %ls", 1.5, L"w"), "1.500000 w"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(StrFormat, WideArgumentsAreWrittenAsUtf8WhateverTheLocale) {
    // The first unit is half of a surrogate pair with no partner. It must come out as the
    // replacement character U+FFFD, and the letter after it must survive.
    const wchar_t unpaired[] = {static_cast<wchar_t>(0xD800), L'a', 0};
    const wchar_t* none = nullptr;
    struct Case {
        std::string got;
        const char* expected;
    };
    const Case cases[] = {
        {CStr().Format("%ws", L"h\u00e9llo \u20ac"), "h\u00e9llo \u20ac"},
        {CStr().Format("%ls|%S|%ws", L"\u00e4", L"\u20ac", L"\U0001F600"), "\u00e4|\u20ac|\U0001F600"},
        {CStr().Format("%wc%lc%C", L'\u00e9', L'\u20ac', L'x'), "\u00e9\u20acx"},
        // The other conversions keep their arguments and meanings.
        {CStr().Format("%d %ws %hs %I64d %.2f %ld %Iu %c %x%%", 7, L"\u00fc", "n", static_cast<int64_t>(1) << 40, 1.5,
                       -3, static_cast<size_t>(9), 'k', 255u),
         "7 \u00fc n 1099511627776 1.50 -3 9 k ff%"},
        {CStr().Format("%Lf|%lld|%p|%ws", 2.5L, -1LL, nullptr, L"e"), "2.500000|-1|(nil)|e"},
        // Width and precision count bytes; a character is never cut.
        {CStr().Format("[%6ls]", L"\u00e9"), "[    \u00e9]"},
        {CStr().Format("[%-4ws]", L"\u00e9"), "[\u00e9  ]"},
        {CStr().Format("[%.2ls]", L"h\u00e9llo"), "[h]"},
        {CStr().Format("[%*.*ls|%*d]", 5, 3, L"h\u00e9llo", -3, 1), "[  h\u00e9|1  ]"},
        {CStr().Format("[%*lc]", -3, L'\u00e9'), "[\u00e9 ]"},
        {CStr().Format("%2$ws %1$d %2$ws", 5, L"\u00f6"), "\u00f6 5 \u00f6"},
        {CStr().Format("%ls|%.3ls|", none, none), "(null)||"},
        {CStr().Format("%ws", unpaired), "\uFFFDa"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    // Numbered and unnumbered arguments cannot be mixed.
    EXPECT_EQ(CStr().Format("%1$ws %d", L"x", 1), "Unable to format string");
}

TEST(StrFormat, FailuresGiveTheFixedText) {
    int count = 0;
    // Unfinished, unknown or refused conversions. The same int pointer is passed to each of them,
    // so a "%n" that got through would write to count.
    const char* bad[] = {"%", "abc %", "%y", "%I64", "%5.", "%n"};
    for (const char* fmt : bad) {
        CStr s("previous");
        s.Format(fmt, &count);
        EXPECT_EQ(s, "Unable to format string") << fmt;
    }
    EXPECT_EQ(count, 0); // "%n" never writes
    EXPECT_EQ(CStr().Format(nullptr), "Unable to format string");
}

TEST(StrFormat, LongResultAndSelfFormat) {
    const std::string longText(100000, 'q');
    CStr s;
    // The result has to be sized from its arguments; the 2 added below are the angle brackets.
    s.Format("<%s>", longText.c_str());
    EXPECT_EQ(s.size(), longText.size() + 2);
    // The format may be the string's own text.
    s = "%d-%s";
    // The format points into the buffer that receives the result, so the old text has to stay
    // intact until the new one is complete.
    s.Format(s.c_str(), 5, "x");
    EXPECT_EQ(s, "5-x");
}

TEST(StrFormat, FormatBytes) {
    struct Case {
        int64_t n;
        bool powersOf1024;
        const char* expected;
    };
    // The flag chooses steps of 1024 or 1000: 1536 / 1024 gives 1.50 KB, while 1000 is already
    // 1.00 KB in decimal steps. GB is the largest unit in these rows, so 3 x 2^40 bytes read as
    // 3072.00 GB. A negative count stays in bytes.
    const Case cases[] = {
        {1023, true, "1023 Bytes"},       {1024, true, "1.00 KB"},         {999, false, "999 Bytes"},
        {1000, false, "1.00 KB"},         {-5, false, "-5 Bytes"},         {1536, true, "1.50 KB"},
        {1500000, false, "1.50 MB"},      {1048576, true, "1.00 MB"},      {0, true, "0 Bytes"},
        {5000000000LL, false, "5.00 GB"}, {3LL << 40, true, "3072.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(CStr().FormatBytes(c.n, c.powersOf1024), c.expected) << c.n;
    // INT_MIN has no positive counterpart in an int, so its digits cannot come from negating it as
    // one.
    EXPECT_EQ(CStr().SetInt(INT_MIN), "-2147483648");
}

// ---- Construction and languages -------------------------------------------------

TEST(StrConstruct, TextsAndLanguages) {
    StrSeamGuard guard;
    // An empty configured language falls back to "en".
    CStr::SetConfiguredLanguage("");
    EXPECT_EQ(CStr().GetLanguage(), "en");
    CStr::SetConfiguredLanguage("fr");
    EXPECT_EQ(CStr("x").GetLanguage(), "fr");
    EXPECT_EQ(CStr(std::string("x")).GetLanguage(), "fr");

    // A given language never consults the configured one.
    CStr::SetConfiguredLanguageProvider([]() -> std::string {
        // Reaching this provider at all fails the test; the value returned only completes the
        // function.
        ADD_FAILURE() << "provider asked";
        return "zz";
    });
    EXPECT_EQ(CStr("de", "x").GetLanguage(), "de");
    CStr::SetConfiguredLanguageProvider(nullptr);

    const CStr wide(L"abc");
    EXPECT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide, "abc");
    // The second character is a surrogate pair in UTF-16 and must become one four-byte sequence,
    // not two of three bytes.
    EXPECT_EQ(CStr(u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(CStr(L"\u00e9"), "\xC3\xA9");
    // The cast picks the narrow text constructor; a null pointer gives an empty string.
    EXPECT_EQ(CStr(static_cast<const char*>(nullptr)), "");

    CStr copy("de", "text");
    std::string token;
    // Moves the position to 3, just past the 'x' of "text", so that the copy below has a position
    // other than 0 to take over.
    copy.NextToken(token, 'x');
    const CStr second(copy);
    EXPECT_EQ(second.GetLanguage(), "de");
    EXPECT_EQ(second.GetParsePosition(), copy.GetParsePosition());
}

// Strings built on many threads while the settings code stores a new
// language see one of the stored values, never a torn one.
TEST(StrConstruct, ConfiguredLanguageAcrossThreads) {
    StrSeamGuard guard;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) CStr::SetConfiguredLanguage(i % 2 ? "de" : "fr");
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    // The readers only count bad values and the main thread checks the sum. "en" is accepted too,
    // since a reader may run before the writer's first store.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string lang = CStr("x").GetLanguage();
                if (lang != "de" && lang != "fr" && lang != "en") ++bad;
            }
        });
    for (auto& r : readers) r.join();
    // Set only after the readers have finished, so the language keeps changing under all of their
    // reads.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}

TEST(StrConstruct, HashesAsText) {
    std::unordered_set<CStr> set{CStr("a"), CStr("b")};
    EXPECT_EQ(set.count(CStr("en", "a")), 1u);
    // The hash is that of the bare text, in line with the equality used by the set above.
    EXPECT_EQ(std::hash<CStr>{}(CStr("k")), std::hash<std::string>{}("k"));
}

TEST(StrConstruct, ProviderForProgramsWithoutLanguage) {
    StrSeamGuard guard;
    // An empty answer from a provider is kept as it is, unlike an empty configured language, which
    // becomes "en".
    CStr::SetConfiguredLanguageProvider([]() { return std::string(); });
    EXPECT_EQ(CStr("x").GetLanguage(), "");
}

TEST(StrLoadString, ProgramTableAndLanguageFile) {
    StrSeamGuard guard;
    CStr::SetConfiguredLanguage("it");

    CStr s("fr", "abc,def");
    std::string token;
    // Takes "abc" and leaves the position at 4, just past the comma, so that the checks below can
    // tell a kept position from a reset one.
    ASSERT_TRUE(s.NextToken(token, ','));
    s.LoadString(770, "de");
    EXPECT_EQ(s, "Message size exceeds fixed maximum message size");
    EXPECT_EQ(s.GetLanguage(), "fr"); // table texts keep language and position
    EXPECT_EQ(s.GetParsePosition(), 4u);

    EXPECT_EQ(CStr("en", 777), "Unable to find string (777) in resource DLL");
    EXPECT_EQ(CStr("en", 701), "Unable to find string (701) in resource DLL");
    EXPECT_EQ(CStr("en", 757), "UGFzc3dvcmQ6");
    EXPECT_EQ(CStr("en", 725), "Sorry, SMTP server too busy right now (%d).  Try again later.");

    // Without a language file every other number has the fall-back text.
    EXPECT_EQ(CStr(1141), "Unable to load string!");

    // The text returned names the language and number that were asked for, so the results below
    // show what reached the loader.
    CStr::SetLanguageTextLoader([](const std::string& lang, int id) { return lang + ":" + std::to_string(id); });
    // The text is looked up in "de", but the string itself is replaced as a whole, so its earlier
    // language "fr" and position 4 are lost.
    s.LoadString(1141, "de");
    EXPECT_EQ(s, "de:1141");
    EXPECT_EQ(s.GetLanguage(), "it"); // a fresh string in the configured language
    EXPECT_EQ(s.GetParsePosition(), 0u);
    EXPECT_EQ(CStr("sv", 1200), "sv:1200");
    // With no language given, the configured one is passed to the loader.
    EXPECT_EQ(CStr(1200), "it:1200");
}

TEST(StrLoadString, FormatResource) {
    StrSeamGuard guard;
    EXPECT_EQ(CStr("en", "").FormatResource(728, "a@b.c"), "<a@b.c>, Sender ok");
    EXPECT_EQ(CStr("en", "").FormatResource(752, "a@b.c", 1234567L), "MAIL From:<a@b.c> SIZE=1234567");
    // A loaded text serves as a format and passes the same checks as one given in code, so its
    // "%n" is refused.
    CStr::SetLanguageTextLoader([](const std::string&, int) { return std::string("bad %n text"); });
    EXPECT_EQ(CStr("en", "").FormatResource(2000, 1), "Unable to format string");
}

// ---- Edits ---------------------------------------------------------------------

TEST(StrEdit, TrimCaseRemoveReplace) {
    // All six ASCII blanks go from both ends; the one between the letters stays.
    EXPECT_EQ(CStr(" \t\r\n\v\fab c\r\n ").Trim(), "ab c");
    EXPECT_EQ(CStr("\xA0x\xA0").Trim(), "\xA0x\xA0"); // bytes 0x80+ are text
    EXPECT_EQ(CStr("   ").Trim(), "");

    EXPECT_EQ(CStr("ÀÉÎ Straße ABC").MakeLower(), "àéî straße abc");
    EXPECT_EQ(CStr("àéî ωmega abc").MakeUpper(), "ÀÉÎ ΩMEGA ABC");
    // The literal is split because 'B' is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(CStr("A\xFF"
                   "B")
                  .MakeLower(),
              "a\xFF"
              "b"); // invalid UTF-8 bytes survive
    EXPECT_EQ(CStr("").MakeUpper(), "");

    EXPECT_EQ(CStr("a-b-c").Remove('-'), "abc");
    // The search goes on after the inserted text. Looking into it again would find a new "a" each
    // time and never end.
    EXPECT_EQ(CStr("aaa").Replace("a", "aa"), "aaaaaa");
    EXPECT_EQ(CStr("x.y.z").Replace(".", ""), "xyz");
    EXPECT_EQ(CStr("Aa").Replace("a", "b"), "Ab"); // exact bytes
    EXPECT_EQ(CStr("abc").Replace("", "x"), "abc");
}

TEST(StrEdit, SmallEdits) {
    // '<' and '>' are replaced, but '&' stays. With the flag set, a "<br>" follows the line feed,
    // which is itself kept.
    EXPECT_EQ(CStr("a<b>&c\nd").HtmlEscape(false), "a&lt;b&gt;&c\nd");
    EXPECT_EQ(CStr("1\n2").HtmlEscape(true), "1\n<br>2");

    EXPECT_EQ(CStr("dir").AppendCharIfMissing('/'), "dir/");
    EXPECT_EQ(CStr("dir/").AppendCharIfMissing('/'), "dir/");
    EXPECT_EQ(CStr("").AppendCharIfMissing('/'), "/");
    EXPECT_EQ(CStr("x").PrependCharIfMissing('.'), ".x");
    EXPECT_EQ(CStr(".x").PrependCharIfMissing('.'), ".x");
    EXPECT_EQ(CStr("").PrependCharIfMissing('.'), ".");

    EXPECT_EQ(CStr("/a/b/file.txt").KeepAfterLast('/'), "file.txt");
    EXPECT_EQ(CStr("file.txt").KeepAfterLast('/'), "file.txt");
    // Cuts at the first delimiter, so the later '=' stays in the value; KeepAfterLast above cuts
    // at the last one. Both leave a text without the delimiter alone.
    EXPECT_EQ(CStr("key=value=x").EraseThroughChar('='), "value=x");
    EXPECT_EQ(CStr("none").EraseThroughChar('='), "none");

    // The tag goes together with its value, up to but not including the ';'. When no ';' follows,
    // as in the next check, nothing is removed.
    EXPECT_EQ(CStr("a=1; b=xyz; c=2").RemoveTag("b="), "a=1; ; c=2");
    EXPECT_EQ(CStr("a=1; b=xyz").RemoveTag("b="), "a=1; b=xyz");
    EXPECT_EQ(CStr("a=1;").RemoveTag("z="), "a=1;");

    // Starts with 0x00 and 0x01 to show that a zero byte does not end the output and that small
    // bytes keep their leading zero.
    const unsigned char digest[16] = {0x00, 0x01, 0xAB, 0xFF, 0x10, 0x20, 0x30, 0x40,
                                      0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
    EXPECT_EQ(CStr("md5:").AppendHex16(digest), "md5:0001ABFF102030405060708090A0B0C0");
}

TEST(StrEdit, EscapeJavaScriptTable) {
    struct Case {
        const char* in;
        const char* expected;
    };
    // For the surrogate pair row, 99999 - 65536 is 0x869F. Its upper bits, 0x21, are added to
    // 0xD800 and its lower ten, 0x29F, to 0xDC00, which gives D821 and DE9F.
    const Case cases[] = {
        {"x&#233;y", "x\\u00E9y"},
        {"a;b", "a\\x3Bb"},
        {"a+b", "a\\x2Bb"},
        {"it's \"q\"", "it\\'s \\\"q\\\""},
        {"a\\b", "a\\\\b"},
        {"l1\r\nl2", "l1\\nl2"},
        {"<b>(x)</b>", "\\x3Cb\\x3E\\x28x\\x29\\x3C/b\\x3E"},
        {"&#x41;", "&#x41\\x3B"},       // not decimal: stays
        {"&#0;", "&#0\\x3B"},           // zero: stays
        {"&#123456;", "&#123456\\x3B"}, // six digits: too long
        {"&#65;&#66;", "\\u0041\\u0042"},
        {"&#&#65;", "&#\\u0041"},
        {"&#99999;", "\\uD821\\uDE9F"}, // beyond 16 bits: a surrogate pair
        {"&#-5;", "&#-5\\x3B"},         // no such character: stays
    };
    for (const auto& c : cases) EXPECT_EQ(CStr(c.in).EscapeJavaScript(), c.expected) << c.in;
}

// Writes two lowercase digits a byte, the form in which Node prints its buffers, so that the two
// can be compared as text.
std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned, since a negative char would give a negative index after the shift.
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

// The escaped text, put between either kind of quotes and evaluated by a real
// JavaScript engine, must give back the original text (less carriage returns,
// with decimal character references decoded).
TEST(StrEdit, EscapeJavaScriptEvaluatedByNode) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";

    std::vector<std::pair<std::string, std::string>> cases = {
        // input, expected text
        {"x&#233;y", "x\xC3\xA9y"},
        {"&#99999;!", "\xF0\x98\x9A\x9F!"},
        {"&#x41;&#0;", "&#x41;&#0;"},
        {"</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
    };
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "0",
                                             "9",
                                             " ",
                                             "\t",
                                             "\\",
                                             "\"",
                                             "'",
                                             "\n",
                                             "\r",
                                             "<",
                                             ">",
                                             "(",
                                             ")",
                                             ";",
                                             "+",
                                             "&",
                                             "#",
                                             "/",
                                             "$",
                                             "`",
                                             "{",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\\u0041",
                                             "\\x41"};
    std::mt19937 rng(2026);
    for (int i = 0; i < 400; ++i) {
        std::string in;
        const int len = static_cast<int>(rng() % 24);
        for (int k = 0; k < len; ++k) {
            const std::string& piece = pieces[rng() % pieces.size()];
            // The expected text is the input as drawn, so a reference such as "&#9;", which
            // escaping decodes, would make it wrong.
            if (piece == "#" && !in.empty() && in.back() == '&') continue; // no character references here
            in += piece;
        }
        std::string expected = in;
        std::erase(expected, '\r');
        cases.emplace_back(in, expected);
    }

    qmtest::TempDir dir("qmjs");
    std::string lines;
    // One case a line. This works because escaping writes a line feed as backslash and 'n', so a
    // raw one can only be a separator.
    for (const auto& c : cases) lines += CStr(c.first).EscapeJavaScript() + "\n";
    const auto input = dir.WriteFile("escaped.txt", lines);
    // The pop drops the empty piece after the last line feed. Results are printed in hex so that a
    // line feed inside one cannot split it, and a mismatch between the quotes still prints a line,
    // which keeps output and cases in step.
    const auto script =
        dir.WriteFile("eval.js",
                      "const lines = require('fs').readFileSync(process.argv[2], 'utf8').split('\\n');\n"
                      "lines.pop();\n"
                      "for (const l of lines) {\n"
                      "  const a = eval('\"' + l + '\"'), b = eval(\"'\" + l + \"'\");\n"
                      "  if (a !== b) { console.log('quotes differ'); continue; }\n"
                      "  console.log(Buffer.from(a, 'utf8').toString('hex'));\n"
                      "}\n");
    const std::string command = "node " + script.string() + " " + input.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    // A line that is not valid JavaScript makes eval throw, and node then ends with a status other
    // than 0.
    ASSERT_EQ(pclose(pipe), 0);

    size_t start = 0;
    for (const auto& c : cases) {
        const size_t end = output.find('\n', start);
        // Output lines are matched to cases by position alone, so a missing line ends the test
        // here.
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(start, end - start), ToHex(c.second)) << c.first;
        start = end + 1;
    }
}

// ---- Reading -------------------------------------------------------------------

TEST(StrRead, FindStartsEndsIgnoreAsciiCase) {
    EXPECT_EQ(CStr("Hello World").Find("WORLD"), 6);
    EXPECT_EQ(CStr("Hello").Find("xyz"), -1);
    EXPECT_EQ(CStr("ab").Find("abc"), -1);
    EXPECT_EQ(CStr("abc").Find(""), 0);
    EXPECT_EQ(CStr("É").Find("é"), -1); // only A-Z fold
    EXPECT_TRUE(CStr("Photo.JPG").EndsWith(".jpg"));
    // A text shorter than the ending cannot match, and the comparison must not reach before its
    // start.
    EXPECT_FALSE(CStr("jpg").EndsWith(".jpg"));
    EXPECT_TRUE(CStr("MAIL FROM:").StartsWith("mail"));
    EXPECT_FALSE(CStr("MA").StartsWith("mail"));

    EXPECT_EQ(CStr("abc").CompareNoCase("ABC"), 0);
    EXPECT_LT(CStr("abc").CompareNoCase("ABD"), 0);
    EXPECT_GT(CStr("abcd").CompareNoCase("ABC"), 0);
    // Unlike Find, this comparison also folds letters beyond ASCII.
    EXPECT_EQ(CStr("Éclair").CompareNoCase("éCLAIR"), 0);

    EXPECT_TRUE(CStr("a\tb").HasControlChars());
    EXPECT_FALSE(CStr("caf\xC3\xA9").HasControlChars());
}

TEST(StrRead, AddressAndDomainSyntax) {
    struct Case {
        const char* text;
        bool email;
        bool domain;
    };
    // An address needs one '@' with text on both sides and a dot somewhere, even before the '@' as
    // in "a.b@cd", but not at either end. A domain needs an inner dot and no '@'.
    const Case cases[] = {
        {"a@bc", false, false},   {"a@b.c", true, false},   {"a.b@cd", true, false},
        {"@ab.cd", false, false}, {"ab.cd@", false, false}, {"a@b@c.d", false, false},
        {"ab@cd.", false, false}, {".ab@cd", false, false}, {"example", false, false},
        {".com", false, false},   {"a.b", false, true},     {"mail.example.com", false, true},
        {"com.", false, false},   {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CStr(c.text).IsValidEmail(), c.email) << c.text;
        EXPECT_EQ(CStr(c.text).IsValidDomain(), c.domain) << c.text;
    }
}

TEST(StrRead, NextTokenWithParsePosition) {
    struct Case {
        const char* text;
        char delim;
        std::vector<std::string> tokens;
    };
    // Quotes are dropped and hide delimiters between them; an unclosed one runs to the end. An
    // empty token counts at the start or in the middle, but a delimiter at the very end, as in
    // "a;b;", adds none.
    const Case cases[] = {
        {"a;b;", ';', {"a", "b"}},     {";x", ';', {"", "x"}}, {"\"a,b\",c", ',', {"a,b", "c"}},
        {"a,,b", ',', {"a", "", "b"}}, {"", ',', {}},          {"\"unclosed,rest", ',', {"unclosed,rest"}},
        {"x\"\"y", ',', {"xy"}},
    };
    for (const auto& c : cases) {
        CStr s(c.text);
        std::vector<std::string> got;
        std::string token = "untouched";
        while (s.NextToken(token, c.delim)) got.push_back(token);
        EXPECT_EQ(got, c.tokens) << c.text;
        // Once the end is reached, further calls keep failing instead of starting over.
        EXPECT_FALSE(s.NextToken(token, c.delim));
    }
    // The final call leaves out untouched.
    CStr done("a");
    std::string out;
    ASSERT_TRUE(done.NextToken(out, ','));
    out = "keep";
    EXPECT_FALSE(done.NextToken(out, ','));
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(done.GetParsePosition(), 1u);
}

TEST(StrRead, NextIntAndNextInt64) {
    CStr s("12,,\"3,4\",x");
    std::vector<int32_t> got;
    int32_t v = -1;
    while (s.NextInt(v)) got.push_back(v);
    // The empty token and "x" both read as 0 and do not end the loop. The quoted token "3,4" is a
    // single one, and its number stops at the comma.
    EXPECT_EQ(got, (std::vector<int32_t>{12, 0, 3, 0}));

    // Leading blanks and a plus sign are accepted, values beyond 32 bits are held at the nearest
    // limit, and "12abc" gives the digits before the first letter.
    CStr limits(" -7, +8,99999999999,-99999999999,12abc");
    std::vector<int32_t> clamped;
    while (limits.NextInt(v)) clamped.push_back(v);
    EXPECT_EQ(clamped, (std::vector<int32_t>{-7, 8, INT32_MAX, INT32_MIN, 12}));

    // The two limits themselves must be read exactly, and values beyond them are held there. The
    // last number fits 64 bits but not 32, so a detour through a 32-bit value would show.
    CStr wide("9223372036854775807,-9223372036854775808,99999999999999999999999,-99999999999999999999999,5000000000");
    std::vector<int64_t> wides;
    int64_t w = 0;
    while (wide.NextInt64(w)) wides.push_back(w);
    EXPECT_EQ(wides, (std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, 5000000000LL}));
}

} // namespace
