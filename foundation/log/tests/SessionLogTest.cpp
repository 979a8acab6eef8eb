#include <gtest/gtest.h>

#include <thread>

#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "foundation/log/SessionLog.h"
#include "foundation/log/tests/LogTestSupport.h"

namespace {

const std::string Stamp = "Mon 2024-01-15 09:00:00: ";

std::vector<LogQueueEntry> DrainQueue() {
    std::vector<LogQueueEntry> all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all.push_back(entry);
    return all;
}

class SessionLogTest : public ::testing::Test {
protected:
    void SetUp() override { DrainQueue(); }
    void TearDown() override { DrainQueue(); }
    logtest::Environment env;
};

TEST_F(SessionLogTest, EveryWriteIsOneStampedLine) {
    struct Case {
        const char* text;
        int direction;
        const char* expected;
    };
    const Case cases[] = {
        {"250 Ok\r\n", CSessionLog::Sent, "--> 250 Ok\n"},
        {"250-first\r\n250-second\r\n250 third", CSessionLog::Sent, "--> 250-first 250-second 250 third\n"},
        {"HELO client", CSessionLog::Received, "<-- HELO client\n"},
        {"a\ttab", CSessionLog::Note, "a tab\n"},
        {"", CSessionLog::Received, "<-- \n"},
        {"", 7, "\n"},
    };
    for (const Case& c : cases) {
        CSessionLog log;
        log.SetTag("CFV> ");
        log.Write(c.text, c.direction, 3);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].second, Stamp + "CFV> " + c.expected);
        EXPECT_EQ(log.Lines()[0].first, 3);
    }
}

TEST_F(SessionLogTest, PasswordsAreMaskedInBothDirections) {
    struct Step {
        const char* text;
        int direction;
        const char* logged;
    };
    const Step steps[] = {
        {"AUTH PLAIN AHVzZXIAc2VjcmV0", CSessionLog::Received, "AUTH PLAIN ********"},
        {"auth login", CSessionLog::Received, "auth login"},
        {"334 VXNlcm5hbWU6", CSessionLog::Sent, "334 VXNlcm5hbWU6"},
        {"dXNlcg==", CSessionLog::Received, "********"},
        {"334 UGFzc3dvcmQ6", CSessionLog::Sent, "334 UGFzc3dvcmQ6"},
        {"c2VjcmV0", CSessionLog::Received, "********"},
        {"235 Authentication successful", CSessionLog::Sent, "235 Authentication successful"},
        {"AUTH CRAM-MD5", CSessionLog::Sent, "AUTH CRAM-MD5"},
        {"334 PDQxOTI5NDIzNDEuMTI4Mjg0NzJAc291cmNlZm91ci5hbmRyZXcuY211LmVkdT4=", CSessionLog::Received,
         "334 PDQxOTI5NDIzNDEuMTI4Mjg0NzJAc291cmNlZm91ci5hbmRyZXcuY211LmVkdT4="},
        {"*", CSessionLog::Sent, "*"},
        {"USER alice", CSessionLog::Sent, "USER alice"},
        {"PASS s3cret pass", CSessionLog::Sent, "PASS ********"},
        {"APOP alice c4c9334bac560ecc979e58001b3e22fb", CSessionLog::Sent, "APOP alice ********"},
        {"PASS", CSessionLog::Sent, "PASS"},
        {"Note: PASS is not a command here", CSessionLog::Note, "Note: PASS is not a command here"},
    };
    CSessionLog log;
    for (const Step& s : steps) log.Write(s.text, s.direction, 2);
    ASSERT_EQ(log.Lines().size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const std::string& line = log.Lines()[i].second;
        std::string mark = steps[i].direction == CSessionLog::Received ? "<-- "
                           : steps[i].direction == CSessionLog::Sent   ? "--> "
                                                                       : "";
        EXPECT_EQ(line, Stamp + mark + steps[i].logged + "\n") << i;
    }
    EXPECT_EQ(log.GetText().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(log.GetText().find("s3cret"), std::string::npos);
}

TEST_F(SessionLogTest, SessionsAreNumberedAcrossThreads) {
    CSessionLog first, second;
    first.BeginSession(2, 7);
    std::thread([&] { second.BeginSession(3, 8); }).join();
    int a = 0, b = 0, child = 0, thread = 0;
    ASSERT_EQ(std::sscanf(first.Lines()[0].second.c_str() + Stamp.size(), "[%d:%d:%d]", &a, &child, &thread), 3);
    EXPECT_EQ(child, 2);
    EXPECT_EQ(thread, 7);
    ASSERT_EQ(std::sscanf(second.Lines()[0].second.c_str() + Stamp.size(), "[%d:", &b), 1);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(first.Lines()[0].second,
              Stamp + "[" + std::to_string(a) + ":2:7] Session " + std::to_string(a) + "; child 2; thread 7\n");
    EXPECT_EQ(first.Lines()[0].first, 1);

    first.Write("next", CSessionLog::Sent, 2);
    EXPECT_EQ(first.Lines()[1].second, Stamp + "[" + std::to_string(a) + ":2:7] --> next\n");
}

TEST_F(SessionLogTest, CopyGetTextFlushAndDestroy) {
    CSessionLog helper;
    EXPECT_EQ(helper.GetText(), "");
    helper.Write("one", CSessionLog::Note, 2);
    helper.WriteSeparator(4);

    CSessionLog owner;
    helper.CopyTo(owner);
    EXPECT_EQ(helper.Lines(), owner.Lines());
    EXPECT_EQ(owner.GetText(), Stamp + "one\n" + Stamp + "----------\n");

    owner.Flush(LogInbound);
    EXPECT_TRUE(owner.Lines().empty());
    auto queued = DrainQueue();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].level, 4);
    EXPECT_EQ(queued[1].logType, LogInbound);

    {
        CSessionLog quiet;
        quiet.Write("kept in memory only", 2, 2);
    }
    {
        CSessionLog empty;
        empty.SetFlushOnDestroy(true);
    }
    EXPECT_TRUE(DrainQueue().empty());
    {
        CSessionLog flushing;
        flushing.SetLogType(LogPOP);
        flushing.SetFlushOnDestroy(true);
        flushing.Write("bye", CSessionLog::Sent, 2);
    }
    queued = DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].logType, LogPOP);
}

TEST_F(SessionLogTest, ALogEmptiedKeepsNoRoomForTheLinesItHad) {
    // A receive thread's connection object lives on after a session of
    // thousands of messages: emptying its log must give the room back.
    struct Case {
        const char* name;
        void (*empty)(CSessionLog&);
    };
    const Case cases[] = {
        {"flushed", [](CSessionLog& log) { log.Flush(LogInbound); }},
        {"cleared", [](CSessionLog& log) { log.Clear(); }},
        {"a new session begun", [](CSessionLog& log) { log.BeginSession(1, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSessionLog log;
        for (int i = 0; i < 5000; ++i) log.Write("250 2.0.0 Ok: queued", CSessionLog::Sent, 2);
        c.empty(log);
        EXPECT_LE(log.Lines().capacity(), log.Lines().size());
        EXPECT_LE(log.Lines().size(), 1u); // a new session's first line
        DrainQueue();
    }
}

// A long session hands its lines on part by part: every line reaches the
// queue once and in order, under the same session prefix, and a challenge's
// answer is masked even when a hand-over falls between them.
TEST_F(SessionLogTest, ASessionHandedOnInPartsKeepsItsOrderPrefixAndMasking) {
    struct Step {
        const char* text;
        int direction;
        const char* logged;
        bool handOnAfter;
    };
    const Step steps[] = {
        {"AUTH LOGIN", CSessionLog::Received, "AUTH LOGIN", false},
        {"334 VXNlcm5hbWU6", CSessionLog::Sent, "334 VXNlcm5hbWU6", true},
        {"dXNlcg==", CSessionLog::Received, "********", false},
        {"334 UGFzc3dvcmQ6", CSessionLog::Sent, "334 UGFzc3dvcmQ6", true},
        {"c2VjcmV0", CSessionLog::Received, "********", false},
        {"235 Authentication successful", CSessionLog::Sent, "235 Authentication successful", true},
        {"QUIT", CSessionLog::Received, "QUIT", false},
    };
    CSessionLog log;
    log.BeginSession(4, 9);
    const std::string first = log.Lines()[0].second;
    const std::string prefix = first.substr(Stamp.size(), first.find("] ") + 2 - Stamp.size());
    std::vector<std::string> expected = {first};
    for (const Step& s : steps) {
        log.Write(s.text, s.direction, 2);
        expected.push_back(Stamp + prefix + (s.direction == CSessionLog::Received ? "<-- " : "--> ") + s.logged +
                           "\n");
        if (s.handOnAfter) log.Flush(LogInbound);
    }
    log.Flush(LogInbound);

    const auto queued = DrainQueue();
    ASSERT_EQ(queued.size(), expected.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].text, expected[i]) << i;
        EXPECT_EQ(queued[i].logType, LogInbound);
    }
}

// The bound counts the bytes held, a helper's merged lines among them, and
// starts again from nothing once they are handed on.
TEST_F(SessionLogTest, TheHandOnBoundCountsTheBytesHeld) {
    CSessionLog log;
    EXPECT_FALSE(log.PastHandOnBound());
    log.Write("EHLO client", CSessionLog::Received, 2);
    log.SetHandOnBound(log.GetText().size());
    EXPECT_FALSE(log.PastHandOnBound()); // at the bound is not past it

    CSessionLog helper;
    helper.SetTag("CFV> ");
    helper.Write("250 Ok", CSessionLog::Received, 2);
    helper.CopyTo(log);
    EXPECT_TRUE(log.PastHandOnBound());
    EXPECT_FALSE(helper.PastHandOnBound());

    log.Flush(LogInbound);
    EXPECT_FALSE(log.PastHandOnBound());
    log.Write("EHLO client", CSessionLog::Received, 2);
    EXPECT_FALSE(log.PastHandOnBound());
    log.Write("x", CSessionLog::Note, 2);
    EXPECT_TRUE(log.PastHandOnBound());
    log.Clear();
    EXPECT_FALSE(log.PastHandOnBound());
}

TEST_F(SessionLogTest, ConcurrentSessionsReachTheQueueAsBlocks) {
    constexpr int Threads = 6, Sessions = 20, LinesPerSession = 15;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([t] {
            for (int s = 0; s < Sessions; ++s) {
                CSessionLog log;
                for (int l = 0; l < LinesPerSession; ++l)
                    log.Write("t" + std::to_string(t) + "s" + std::to_string(s), CSessionLog::Note, 2);
                log.Flush(LogInbound);
            }
        });
    }
    for (auto& w : workers) w.join();
    auto queued = DrainQueue();
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(Threads * Sessions * LinesPerSession));
    for (std::size_t i = 0; i < queued.size(); i += LinesPerSession)
        for (int l = 1; l < LinesPerSession; ++l)
            ASSERT_EQ(queued[i + l].text, queued[i].text) << "session split at " << i + l;
}

} // namespace
