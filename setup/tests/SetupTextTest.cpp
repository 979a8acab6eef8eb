// How the installer's arguments are read.
#include "setup/SetupText.h"

#include <gtest/gtest.h>

namespace {

// Checks how raw arguments become text, ports and choices, each through a table of inputs and
// expected answers; null always reads like an empty text. Bytes that are valid UTF-8 are kept,
// others are converted from Windows-1252, so \xFC becomes \xC3\xBC.
TEST(SetupText, TextsBecomeUtf8) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {nullptr, ""},
        {"plain", "plain"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"}, // already UTF-8: kept
        {"Gr\xFC\xDF"
         "e \x80",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC"}, // Windows-1252
    };
    for (const Case& c : cases) EXPECT_EQ(qmsetup::AnsiToUtf8Str(c.in), c.out) << (c.in ? c.in : "(null)");
}

// Reading stops at the first character that is no digit, so "389x" is 389 and text without a
// number is 0. Numbers below 0 or above 32767 give no value rather than a wrapped one.
TEST(SetupText, PortsAreDecimalNumbersThatFitTheColumn) {
    struct Case {
        const char* in;
        std::optional<int16_t> port;
    } cases[] = {
        {"25", 25},
        {" 587", 587},
        {"389x", 389},
        {"", 0},
        {nullptr, 0},
        {"abc", 0},
        {"32767", 32767},
        {"+26", 26},
        {"-0", 0},
        {"32768", std::nullopt},
        {"70000", std::nullopt},
        {"-5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(qmsetup::ParsePortArgument(c.in), c.port) << (c.in ? c.in : "(null)");
}

TEST(SetupText, ChoiceLetters) {
    EXPECT_EQ(qmsetup::ChoiceLetter("Active Directory"), 'A');
    EXPECT_EQ(qmsetup::ChoiceLetter(""), '\0');
    EXPECT_EQ(qmsetup::ChoiceLetter(nullptr), '\0');
    // Letters are matched by case: 'E' is 4, but 'e' falls to 0 like an unknown letter.
    const std::pair<char, int16_t> methods[] = {{'B', 3}, {'C', 5}, {'D', 1}, {'E', 4}, {'A', 0}, {'e', 0}, {'\0', 0}};
    for (const auto& [letter, method] : methods)
        EXPECT_EQ(qmsetup::VerificationMethodFromLetter(letter), method) << letter;
}

} // namespace
