#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/config/LanguageStrings.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogWriter.h"
#include "foundation/log/tests/LogTestSupport.h"
#include "foundation/text/Str.h"

namespace {

namespace fs = std::filesystem;

const std::string Rule(79, '-');
const std::string BannerText = "\r\nSTART Event Log / Quillmere v1.0.0\r\n" + Rule + "\r\nEvent Time/Date" +
                               std::string(13, ' ') + "Event Description\r\n" + Rule + "\r\n";

std::string Read(const std::string& path) { return qmtest::ReadFile(path); }

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.dir.WriteFile("Templates/Languages.ini", "[en]\n1412=Log closed\n1631=The file does not exist\n");
        CLanguageStrings::SetFilePlaces("", env.dir.Str());
        CLanguageStrings::Instance().ResetForTest();
        RegisterLanguageTextLoader();
    }
    void TearDown() override {
        CLanguageStrings::SetFilePlaces("", "/nonexistent");
        CLanguageStrings::Instance().ResetForTest();
    }
    void Line(int type, const std::string& text, int level = 0) { writer.WriteEntry(LogQueueEntry{type, level, text}); }
    logtest::Environment env;
    CLogWriter writer;
};

TEST_F(LogWriterTest, FileNamesFollowTheSettings) {
    struct Case {
        const char* byDay;
        const char* daily;
        const char* fileName;
        const char* expected;
    };
    const Case cases[] = {
        {"NO", "NO", "Quillmere.log", "Quillmere-Routing.log"},
        {"YES", "NO", "Quillmere.log", "Quillmere-20240115-Routing.log"},
        {"NO", "1", "Quillmere.log", "Quillmere-Monday-Routing.log"},
        {"yes", "Y", "gateway.txt", "gateway-20240115-Monday-Routing.txt"},
        {"NO", "NO", "noextension", "noextension-Routing"},
    };
    for (const Case& c : cases) {
        logtest::Set("Logs/LogByDay", c.byDay);
        logtest::Set("Logs/DailyLogs", c.daily);
        logtest::Set("Logs/LogFileName", c.fileName);
        writer.Start();
        EXPECT_EQ(writer.GetFileName(LogRouting), env.LogPath(c.expected));
        EXPECT_TRUE(fs::exists(env.LogPath(c.expected))) << c.expected;
        writer.Stop();
    }
}

TEST_F(LogWriterTest, LogFolderSettingWins) {
    std::string folder = env.dir.Str() + "/elsewhere/logs";
    logtest::Set("Directories/LogFiles", folder);
    writer.Start();
    EXPECT_EQ(writer.GetFileName(LogSystem), folder + "/Quillmere-System.log");
    EXPECT_TRUE(fs::exists(folder + "/Quillmere-System.log"));
}

TEST_F(LogWriterTest, LinesGoToTheirTypeWithCrLfAndTheirLevel) {
    writer.Start();
    Line(LogRouting, "Mon 2024-01-15 09:00:00: routed\n");
    Line(LogInbound, "two\nlines\n");
    Line(LogInbound, "session detail\n", 1); // below LogLevel 2
    Line(LogInbound, "session line\n", 2);
    Line(9, "unknown type\n");
    writer.Stop();

    EXPECT_EQ(Read(env.LogPath("Quillmere-Routing.log")), BannerText + "Mon 2024-01-15 09:00:00: routed\r\n");
    EXPECT_EQ(Read(env.LogPath("Quillmere-Inbound.log")), BannerText + "two\r\nlines\r\nsession line\r\n");
    // Opened only by its first line.
    EXPECT_FALSE(fs::exists(env.LogPath("Quillmere-KasperskyAVUpdate.log")));
    std::string system = Read(env.LogPath("Quillmere-System.log"));
    EXPECT_EQ(system.find("unknown type"), std::string::npos);
    EXPECT_EQ(Count(system, "START Event Log"), 1);
    EXPECT_NE(system.find("\r\nQuillmere Log closed Mon, 15 Jan 2024 09:00:00 "), std::string::npos) << system;
}

TEST_F(LogWriterTest, WithoutSeparateFilesEverythingGoesToTheSystemFile) {
    logtest::Set("Logs/SeparateLog", "NO");
    writer.Start();
    Line(LogRouting, "routed\n");
    Line(LogPOP, "fetched\n");
    writer.Stop();
    std::string system = Read(env.LogPath("Quillmere-System.log"));
    EXPECT_NE(system.find("routed\r\nfetched\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(env.LogPath("Quillmere-Routing.log")));
}

TEST_F(LogWriterTest, SizeLimitRollsOverIntoNumberedBackups) {
    logtest::Set("Logs/LimitFileSize", "YES");
    logtest::Set("Logs/MaxSize", "600");
    logtest::Set("Logs/LimitRollOverFiles", "YES");
    logtest::Set("Logs/AutoBackupCount", "2");
    writer.Start();
    // The banner is 290 bytes; each line 100; a file rolls once it holds more than 600.
    for (int i = 0; i < 12; ++i) Line(LogRouting, std::string(97, 'a' + i) + "\n");
    writer.Stop();

    const std::string current = env.LogPath("Quillmere-Routing.log");
    std::string text = Read(current);
    EXPECT_EQ(text.rfind(BannerText, 0), 0u);
    EXPECT_EQ(text.find('\0'), std::string::npos); // stopping cut the zero padding
    EXPECT_TRUE(fs::exists(env.LogPath("Quillmere-Routing(1).OLD")));
    EXPECT_TRUE(fs::exists(env.LogPath("Quillmere-Routing(2).OLD")));
    EXPECT_FALSE(fs::exists(env.LogPath("Quillmere-Routing(3).OLD")));
    // Lines stay in order across the files: (2) older than (1) older than current.
    std::string older = Read(env.LogPath("Quillmere-Routing(2).OLD"));
    std::string newer = Read(env.LogPath("Quillmere-Routing(1).OLD"));
    EXPECT_LT(older.find_first_of("abcdefghijkl", BannerText.size()), std::string::npos);
    EXPECT_LT(older[BannerText.size()], newer[BannerText.size()]);
    EXPECT_LT(newer[BannerText.size()], text[BannerText.size()]);
    EXPECT_NE(text.find(std::string(97, 'l')), std::string::npos);
    // Physical size with padding never passed the limit by more than a line.
    EXPECT_LE(newer.size(), 600u + 100u);
}

TEST_F(LogWriterTest, RestartContinuesAtTheFirstZeroOfThePadding) {
    logtest::Set("Logs/LimitFileSize", "YES");
    logtest::Set("Logs/MaxSize", "1000000");
    writer.Start();
    Line(LogRouting, "first\n");
    const std::string current = env.LogPath("Quillmere-Routing.log");
    EXPECT_EQ(fs::file_size(current), 65536u); // one zeroed block ahead of the text

    // A crash leaves the padding; the next start writes over it.
    CLogWriter second;
    second.Start();
    second.WriteEntry(LogQueueEntry{LogRouting, 0, "second\n"});
    second.Stop();
    std::string text = Read(current);
    ASSERT_EQ(text.find('\0'), std::string::npos) << "padding left in the text";
    EXPECT_EQ(text, BannerText + "first\r\nsecond\r\n");
}

TEST_F(LogWriterTest, DayChangeOpensTheNextDaysFile) {
    logtest::Set("Logs/DailyLogs", "YES");
    logtest::Set("Logs/OverwriteLogs", "YES");
    {
        std::ofstream old(env.LogPath("Quillmere-Tuesday-Routing.log"));
        fs::create_directories(env.dir.Path() / "Logs");
    }
    std::ofstream(env.LogPath("Quillmere-Tuesday-Routing.log")) << "a week old\r\n";
    writer.Start();
    Line(LogRouting, "monday\n");
    logtest::now = logtest::LocalTime(2024, 1, 16, 0, 0, 1);
    Line(LogRouting, "tuesday\n");
    writer.Stop();

    EXPECT_EQ(Read(env.LogPath("Quillmere-Monday-Routing.log")), BannerText + "monday\r\n");
    EXPECT_EQ(Read(env.LogPath("Quillmere-Tuesday-Routing.log")), BannerText + "tuesday\r\n");
    EXPECT_EQ(writer.GetFileName(LogRouting), env.LogPath("Quillmere-Tuesday-Routing.log"));
}

TEST_F(LogWriterTest, ReloadTakesNewSettingsWithoutASecondSystemBanner) {
    writer.Start();
    Line(LogSystem, "before\n");
    Line(LogSystem, "detail\n", 1);
    logtest::Set("Logs/LogLevel", "1");
    writer.Reload();
    Line(LogSystem, "detail\n", 1);
    writer.Stop();
    std::string system = Read(env.LogPath("Quillmere-System.log"));
    EXPECT_EQ(Count(system, "START Event Log"), 1);
    EXPECT_EQ(Count(system, "detail"), 1);
    EXPECT_EQ(Count(system, Rule + "\r\nQuillmere "), 1); // closing banner only at the stop
}

TEST_F(LogWriterTest, DeletedOrMovedFileIsReplacedAtTheNextLine) {
    writer.Start();
    Line(LogSystem, "one\n");
    const std::string path = env.LogPath("Quillmere-System.log");
    fs::remove(path);
    Line(LogSystem, "two\n");
    EXPECT_EQ(Read(path), BannerText + "two\r\n");

    fs::rename(path, path + ".1");
    Line(LogSystem, "three\n");
    writer.Stop();
    EXPECT_EQ(Read(path + ".1"), BannerText + "two\r\n");
    EXPECT_EQ(Read(path).rfind(BannerText + "three\r\n", 0), 0u);
}

TEST_F(LogWriterTest, LogViewerDeletesTheOpenFileAndGetsAFreshOne) {
    writer.Start();
    Line(LogSystem, "old line\n");
    const std::string path = env.LogPath("Quillmere-System.log");
    CStr error("en", "");
    EXPECT_TRUE(writer.DeleteLogFile(path, error));
    EXPECT_EQ(Read(path), BannerText);

    EXPECT_FALSE(writer.DeleteLogFile(env.LogPath("missing.log"), error));
    EXPECT_EQ(std::string(error), "The file does not exist");
}

} // namespace
