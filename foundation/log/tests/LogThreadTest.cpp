#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/log/Log.h"
#include "foundation/log/LogThread.h"
#include "foundation/log/SessionLog.h"
#include "foundation/log/tests/LogTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Waits for a condition the log thread brings about; fails after a minute.
// (Only a guard against hanging, never a timing assertion.)
template <class Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Every file of a log type: backups oldest first, then the current file.
std::string AllOf(const std::string& current) {
    std::string all;
    for (int n = 1000; n >= 1; --n) {
        std::string backup = CLogFile::BackupName(current, n);
        if (fs::exists(backup)) all += qmtest::ReadFile(backup);
    }
    return all + qmtest::ReadFile(current);
}

class LogThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::Set("Logs/LogByDay", "YES");
        logtest::Set("Logs/DailyLogs", "YES");
        logtest::Set("Logs/LimitFileSize", "YES");
        logtest::Set("Logs/MaxSize", "4096");
        logtest::Set("Logs/LimitRollOverFiles", "YES");
        logtest::Set("Logs/AutoBackupCount", "50");
        thread = new CLogThread;
        thread->SetStopEvent(&stop);
        ASSERT_EQ(thread->Start(), 0);
    }
    void TearDown() override { StopThread(); }

    void StopThread() {
        if (!thread) return;
        stop.Set();
        thread->ThreadHandle()->Wait(qm::kInfinite);
        delete thread;
        thread = nullptr;
    }
    bool Written(const std::string& path, const std::string& text) {
        return WaitFor([&] { return qmtest::ReadFile(path).find(text) != std::string::npos; });
    }

    logtest::Environment env;
    qm::Event stop{qm::EventReset::Manual, false};
    CLogThread* thread = nullptr;
};

TEST_F(LogThreadTest, SeveralThreadsLoggingThroughDaysSizesAndAReload) {
    constexpr int Producers = 4, LinesEach = 60, SessionsEach = 8, SessionLines = 6;
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < LinesEach; ++i) {
                LogFormat(LogRouting, "producer %d line %03d", p, i);
                if (i % (LinesEach / SessionsEach) == 0 && i / (LinesEach / SessionsEach) < SessionsEach) {
                    CSessionLog session;
                    for (int l = 0; l < SessionLines; ++l)
                        session.Write("session of producer " + std::to_string(p) + " #" + std::to_string(i),
                                      CSessionLog::Received, 2);
                    WriteSessionLog(session, LogInbound);
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    LogLine("monday done", LogRouting);
    const std::string routing = env.LogPath("Quillmere-20240115-Monday-Routing.log");
    ASSERT_TRUE(Written(routing, "monday done"));

    // Size roll-over kept every line, each producer's lines in order.
    std::map<int, int> next;
    int total = 0;
    for (const std::string& line : Lines(AllOf(routing))) {
        int p = 0, i = 0;
        if (std::sscanf(line.c_str(), "Mon 2024-01-15 09:00:00: producer %d line %d", &p, &i) == 2) {
            EXPECT_EQ(i, next[p]) << line;
            next[p] = i + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, Producers * LinesEach);
    EXPECT_TRUE(fs::exists(CLogFile::BackupName(routing, 2)));

    // Session lines stand together, six at a time.
    const std::string inbound = env.LogPath("Quillmere-20240115-Monday-Inbound.log");
    std::vector<std::string> sessionLines;
    for (const std::string& line : Lines(AllOf(inbound)))
        if (line.find("session of producer") != std::string::npos) sessionLines.push_back(line);
    ASSERT_EQ(sessionLines.size(), static_cast<std::size_t>(Producers * SessionsEach * SessionLines));
    for (std::size_t i = 0; i < sessionLines.size(); i += SessionLines)
        for (int l = 1; l < SessionLines; ++l)
            EXPECT_EQ(sessionLines[i + l], sessionLines[i]) << "session split at line " << i + l;

    // The next day starts the next day's files.
    logtest::now = logtest::LocalTime(2024, 1, 16, 0, 0, 5);
    LogLine("tuesday", LogRouting);
    ASSERT_TRUE(Written(env.LogPath("Quillmere-20240116-Tuesday-Routing.log"), "Tue 2024-01-16 00:00:05: tuesday"));
    EXPECT_EQ(qmtest::ReadFile(routing).find("tuesday"), std::string::npos);

    // A settings change takes effect at the reload.
    logtest::Set("Logs/LogFileName", "gateway.log");
    logtest::Set("Logs/LogLevel", "1");
    thread->RequestReload();
    const std::string system = env.LogPath("gateway-20240116-Tuesday-System.log");
    ASSERT_TRUE(WaitFor([&] { return thread->GetFileName(LogSystem) == system; }));
    CSessionLog detail;
    detail.Write("level one detail", CSessionLog::Note, 1);
    WriteSessionLog(detail, LogSystem);
    ASSERT_TRUE(Written(system, "level one detail"));

    StopThread();
    std::string closed = qmtest::ReadFile(system);
    EXPECT_NE(closed.find(std::string(79, '-') + "\r\nQuillmere "), std::string::npos);
}

TEST_F(LogThreadTest, DeletedSystemFileIsReplacedWithItsBannerAtTheNextLine) {
    const std::string system = env.LogPath("Quillmere-20240115-Monday-System.log");
    LogLine("before");
    ASSERT_TRUE(Written(system, "before"));
    fs::remove(system);
    LogLine("after");
    ASSERT_TRUE(Written(system, "after"));
    std::string text = qmtest::ReadFile(system);
    EXPECT_EQ(text.rfind("\r\nSTART Event Log / Quillmere v1.0.0\r\n", 0), 0u);
    EXPECT_EQ(text.find("before"), std::string::npos);
}

} // namespace
