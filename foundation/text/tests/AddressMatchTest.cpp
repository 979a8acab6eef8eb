/*
 * Pins down how a dotted IPv4 address is matched against a text pattern or a network, and how
 * several functions edit a caller's buffer in place. Matching is checked from two sides: a
 * hand-written table covers the edge cases, then random networks are compared with the answers of
 * a Python script. The edit tests load the buffer afresh for a new input, because the functions
 * overwrite it, and check the text left behind as well as any returned flag. The tests share no
 * state and can run in any order.
 */
#include "foundation/text/AddressMatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text/tests/CharsetTestTools.h"

TEST(MatchIPPattern, PatternTable) {
    struct Case {
        const char* address;
        const char* pattern;
        bool match;
    } cases[] = {
        // exact
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"255.255.255.255", "255.255.255.255", true},
        {"0.0.0.0", "0.0.0.0", true},
        // wildcards
        {"10.1.2.3", "10.1.*", true},
        {"10.1.2.3", "10.1.2.?", true},
        {"10.1.2.34", "10.1.2.?", false},
        {"10.1.2.3", "10.#.2.3", true},
        {"10.1.22.255", "10.#.#.#", true},
        {"10.1.2.3", "*", true},
        {"10.1.2.3", "11.*", false},
        {"10.1.2.3", "#", false},
        // networks
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/16", false},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.3", "10.1.2.2/32", false},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.2.3", "10.1.2.99/24", true}, // host bits of the network are ignored
        {"200.1.2.3", "128.0.0.0/1", true},
        {"100.1.2.3", "128.0.0.0/1", false},
        {"255.255.255.255", "255.255.255.255/32", true},
        {"255.255.255.255", "255.0.0.0/8", true},
        // prefix outside 1 to 32 and other malformed networks never match
        {"10.1.2.3", "10.0.0.0/0", false},
        {"10.1.2.3", "0.0.0.0/0", false},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.0.0.0/", false},
        {"10.1.2.3", "10.0.0.0/8x", false},
        {"10.1.2.3", "10.0.0.0/-8", false},
        {"10.1.2.3", "10.0.0.0/+8", false},
        {"10.1.2.3", "/8", false},
        {"10.1.2.3", "10.0.0/8", false},
        {"10.1.2.3", "10.*/8", false},
        {"10.1.2.3", "010.000.000.000/8", false}, // network text of 16 characters, leading zeros
        {"10.1.2.3", "10.0.0.0.0/8", false},
        {"10.1.2.3", "0000000010.0.0.0/8", false}, // 20 characters before "/"
        {"10.1.2.3", "10.0.0.0 /8", false},
        {"10.1.2.3", "10.0.0.0/8/8", false},
        // malformed exact patterns
        {"10.1.2.3", "10.1.2", false},
        {"10.1.2.3", "10.1.2.3.", false},
        {"10.1.2.3", "0x0a.1.2.3", false},
        {"10.1.2.3", " 10.1.2.3", false},
        // addresses that are not dotted IPv4 never match, even "*"
        {"", "*", false},
        {"10.1.2.3", "", false},
        {"::1", "*", false},
        {"10.1.2", "*", false},
        {"10.1.2.256", "*", false},
        {"host.example", "*", false},
        {"10.1.2.03", "10.1.2.*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchIPPattern(c.address, c.pattern), c.match) << c.address << " vs " << c.pattern;
    // Null arguments are tested outside the table because its failure message streams both
    // strings, which is undefined for a null char pointer.
    EXPECT_FALSE(MatchIPPattern(nullptr, "*"));
    EXPECT_FALSE(MatchIPPattern("10.1.2.3", nullptr));
}

// Network patterns of every prefix length agree with Python's ipaddress
// (a network with host bits set taken as its network). A prefix of 0, which
// Python reads as "everything", never matches here.
TEST(MatchIPPattern, NetworksAgreeWithPythonIpaddress) {
    if (!qmtest::ToolAvailable("python3")) GTEST_SKIP() << "python3 not installed";
    // The fixed seed yields the same rows on every run, so a failing row can be reproduced.
    std::mt19937 random(2047);
    // Writes the most significant octet first: 0x0A010203 becomes 10.1.2.3.
    auto dotted = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
               "." + std::to_string(a & 255);
    };
    struct Row {
        std::string address, pattern;
    };
    std::vector<Row> rows;
    for (int prefix = 0; prefix <= 32; ++prefix) {
        for (int i = 0; i < 8; ++i) {
            const uint32_t address = random();
            // Half the networks share the prefix with the address, half differ in one bit of it.
            uint32_t network = address ^ (random() & (prefix == 32 ? 0u : 0xFFFFFFFFu >> prefix));
            // Odd rows flip one bit inside the prefix, which puts the address outside the network;
            // for /8 that is one of bits 24 to 31. Prefix 0 has no such bit and would make the
            // modulo divide by zero.
            if (i % 2 && prefix > 0) network ^= 1u << (32 - 1 - random() % prefix);
            rows.push_back({dotted(address), dotted(network) + "/" + std::to_string(prefix)});
        }
    }
    std::string input;
    for (const Row& r : rows) input += r.address + " " + r.pattern + "\n";
    // Prints one 1 or 0 per input line, in input order. Without strict=False, ip_network raises an
    // error for a network that has host bits set.
    const char* script =
        "import ipaddress, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    a, p = line.split()\n"
        "    print(1 if ipaddress.ip_address(a) in ipaddress.ip_network(p, strict=False) else 0)\n";
    qmtest::TempDir dir("qm-ipmatch");
    auto scriptFile = dir.WriteFile("match.py", script);
    auto output = qmtest::RunTool("python3 '" + scriptFile.string() + "' /dev/stdin", input);
    ASSERT_TRUE(output);
    std::istringstream lines(*output);
    int matches = 0;
    for (const Row& r : rows) {
        int expected;
        // Answers are paired with rows by position alone, so a missing line ends the test here.
        ASSERT_TRUE(lines >> expected);
        // The slash is part of the suffix so that /10, /20 and /30 are not taken for a zero
        // prefix.
        const bool zeroPrefix = r.pattern.ends_with("/0");
        EXPECT_EQ(MatchIPPattern(r.address.c_str(), r.pattern.c_str()), zeroPrefix ? false : expected == 1)
            << r.address << " vs " << r.pattern;
        matches += expected;
    }
    // Guards against a one-sided sample. Python should report 136 matches in 264 rows: four for
    // each prefix from 1 to 32 and all eight for prefix 0.
    EXPECT_GT(matches, 100);
    EXPECT_LT(matches, static_cast<int>(rows.size()));
}

TEST(ReplaceIPMacro, ReplacesWhileTheTextStaysWithinLimit) {
    char buffer[kIPMacroBufferSize] = "Blocked $IP$ (see list for $IP$)";
    ReplaceIPMacro(buffer, "192.168.100.200");
    EXPECT_STREQ(buffer, "Blocked 192.168.100.200 (see list for 192.168.100.200)");

    // 980 characters: the first replacement makes exactly 998, the second would pass.
    const std::string address = "1.2.3.4.5.6.7.8.9.10.1"; // 22 characters
    std::strcpy(buffer, ("$IP$" + std::string(972, 'x') + "$IP$").c_str());
    ReplaceIPMacro(buffer, address.c_str());
    // Each replacement adds 18 characters, 22 for 4, so the second would give 1016. It is skipped
    // whole, leaving the macro as it was rather than a cut address.
    EXPECT_EQ(std::string(buffer), address + std::string(972, 'x') + "$IP$");
    EXPECT_EQ(std::strlen(buffer), kIPMacroBufferSize - 1);

    std::strcpy(buffer, "no macro");
    ReplaceIPMacro(buffer, "1.2.3.4");
    EXPECT_STREQ(buffer, "no macro");
}

// One call removes one outermost group with everything nested in it, so "(g)" survives, and the
// blanks around the group stay. When open and close are the same character, the second one closes
// instead of nesting. If the outer group is never closed nothing changes, even when an inner pair
// is complete.
TEST(RemoveDelimited, CommentsAndQuotedStrings) {
    struct Case {
        const char* in;
        char open, close;
        bool removed;
        const char* out;
    } cases[] = {
        {"box@host (Box)", '(', ')', true, "box@host "},
        {"a (b (c) d) e", '(', ')', true, "a  e"},
        {"a (b (c) (d) e) f (g)", '(', ')', true, "a  f (g)"},
        {"a (unclosed", '(', ')', false, "a (unclosed"},
        {"a (b (c) unclosed", '(', ')', false, "a (b (c) unclosed"},
        {"no comment", '(', ')', false, "no comment"},
        {"\"Box Name\" <box@host>", '"', '"', true, " <box@host>"},
        {"\"unclosed <box@host>", '"', '"', false, "\"unclosed <box@host>"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        std::strcpy(buffer, c.in);
        EXPECT_EQ(RemoveDelimited(buffer, c.open, c.close), c.removed) << c.in;
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
}

TEST(SmallEdits, TrimFindCountAndCut) {
    char buffer[64];
    std::strcpy(buffer, " \t\r\n box@host \x01\r\n");
    TrimSpaces(buffer);
    EXPECT_STREQ(buffer, "box@host");
    std::strcpy(buffer, "   ");
    TrimSpaces(buffer);
    EXPECT_STREQ(buffer, "");
    // Where char is signed these bytes are negative, so a signed comparison with the space
    // character would trim them.
    std::strcpy(buffer, "\xC3\xA9 ");
    TrimSpaces(buffer);
    EXPECT_STREQ(buffer, "\xC3\xA9"); // 8-bit bytes are text, not blanks

    const char* text = "Mail From:<a@b>";
    EXPECT_EQ(FindText(text, "FROM:"), text + 5);
    EXPECT_EQ(FindText(text, "to:"), nullptr);
    EXPECT_EQ(CountChar('@', "a@b@c"), 2);
    EXPECT_EQ(CountChar('@', ""), 0);

    // Only the first '$' becomes '@'; a later one stays.
    std::strcpy(buffer, "user$example.com$x");
    ReplaceDollarWithAt(buffer);
    EXPECT_STREQ(buffer, "user@example.com$x");

    std::strcpy(buffer, "key=value=more");
    // Cuts through the first '=' only, so the value may itself contain one.
    EXPECT_TRUE(KeepAfterChar('=', buffer));
    EXPECT_STREQ(buffer, "value=more");
    EXPECT_FALSE(KeepAfterChar('#', buffer));
    EXPECT_STREQ(buffer, "value=more");
}
