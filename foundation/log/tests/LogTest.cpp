/*
 * Tests how log lines are stamped, formatted and queued, using clocks that the tests control. The
 * fixture empties the process-wide queue before and after each test, so lines left by one cannot
 * be counted by another. The tests take the lines off the queue themselves, in place of the log
 * thread.
 */
#include <gtest/gtest.h>

#include "foundation/log/Log.h"
#include "foundation/log/LogClock.h"
#include "foundation/log/LogQueue.h"

namespace {

// 2024-01-15 is a Monday; built as local time so the test holds in any zone.
std::time_t FixedNow() {
    std::tm parts{};
    // tm_year counts from 1900 and tm_mon from 0, so January 2024 is 124 and 0.
    parts.tm_year = 2024 - 1900;
    parts.tm_mon = 0;
    parts.tm_mday = 15;
    parts.tm_hour = 9;
    parts.tm_min = 5;
    parts.tm_sec = 7;
    // -1 leaves it to mktime to find out whether daylight saving time applies.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// The Windows dialect of the string class, unchecked by the compiler.
void LogFormatV_Windows(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormatV(format, args, LogSystem);
    va_end(args);
}

class LogApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClockSource(&FixedNow);
        Drain();
    }
    void TearDown() override {
        SetLogClockSource(nullptr);
        Drain();
    }
    static std::vector<LogQueueEntry> Drain() {
        std::vector<LogQueueEntry> all;
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) all.push_back(entry);
        return all;
    }
};

TEST_F(LogApiTest, LinesAreStampedTerminatedAndQueuedAtLevelZero) {
    // The percent sign must survive, because LogLine takes ready text and not a format.
    LogLine("ready text with 100% literal", LogRouting);
    LogLine("already ended\n");
    LogFormat(LogPOP, "%s fetched %d messages", "acct", 3);
    // "%I64d" is the Windows spelling for a 64-bit integer; the value is too large for 32 bits, so
    // a narrower read would show.
    LogFormatV_Windows("%I64d bytes", 1234567890123LL);
    // An empty text still gives a line with just its stamp, which makes five entries.
    LogLine("");

    auto lines = Drain();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "Mon 2024-01-15 09:05:07: ready text with 100% literal\n");
    EXPECT_EQ(lines[0].logType, LogRouting);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[1].text, "Mon 2024-01-15 09:05:07: already ended\n");
    EXPECT_EQ(lines[1].logType, LogSystem);
    EXPECT_EQ(lines[2].text, "Mon 2024-01-15 09:05:07: acct fetched 3 messages\n");
    EXPECT_EQ(lines[2].logType, LogPOP);
    EXPECT_EQ(lines[3].text, "Mon 2024-01-15 09:05:07: 1234567890123 bytes\n");
    EXPECT_EQ(lines[4].text, "Mon 2024-01-15 09:05:07: \n");
}

std::time_t g_movingNow = 0;
std::time_t MovingNow() { return g_movingNow; }

// Lines of one second share its stamp; the next line after the clock moved,
// on or back, carries the new second.
TEST_F(LogApiTest, EachLineCarriesTheSecondOfTheClockWhenWritten) {
    // Replaces the fixed clock from SetUp; TearDown removes this one again.
    SetLogClockSource(&MovingNow);
    const std::time_t base = FixedNow();
    const struct {
        std::time_t at;
        const char* stamp;
    } steps[] = {
        {base, "Mon 2024-01-15 09:05:07: "},         {base, "Mon 2024-01-15 09:05:07: "},
        {base + 1, "Mon 2024-01-15 09:05:08: "},     {base - 60, "Mon 2024-01-15 09:04:07: "},
        {base + 86400, "Tue 2024-01-16 09:05:07: "},
    };
    // The steps stay in the second, go on by one, back by a minute and then to the next day, so a
    // stamp kept from the previous line would be noticed.
    for (const auto& step : steps) {
        g_movingNow = step.at;
        EXPECT_EQ(MakeLogStamp(), step.stamp);
    }
}

TEST_F(LogApiTest, LongFormattedTextIsKeptWhole) {
    std::string big(5000, 'x');
    LogFormat(LogSystem, "<%s>", big.c_str());
    auto lines = Drain();
    ASSERT_EQ(lines.size(), 1u);
    // The stamp takes 25 characters and "<>\n" 3, so 5028 are expected and any cut would show.
    EXPECT_EQ(lines[0].text.size(), std::string("Mon 2024-01-15 09:05:07: <>\n").size() + 5000);
}

TEST_F(LogApiTest, QueueWithoutConsumerKeepsOnlyTheNewestLines) {
    for (std::size_t i = 0; i < CLogQueue::HeldWithoutConsumer + 5; ++i)
        CLogQueue::Instance().Push(LogSystem, 0, std::to_string(i) + "\n");
    auto lines = Drain();
    ASSERT_EQ(lines.size(), CLogQueue::HeldWithoutConsumer);
    // Five lines more than the bound are pushed, so 0 to 4 are dropped and 5 is now the oldest.
    EXPECT_EQ(lines.front().text, "5\n");
}

} // namespace
