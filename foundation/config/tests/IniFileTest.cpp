/*
 * Checks reading, writing and deleting single keys in INI files, and the small class that reads
 * one section; each test works in a temporary folder of its own.
 */
#include "foundation/config/IniFile.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

using namespace qm;

TEST(IniFileTest, ReadsWritesAndRemovesKeys) {
    qmtest::TempDir dir("qmini");
    std::string file = dir.Str() + "/backup.ini";
    // The file does not exist yet, so the caller's default comes back.
    EXPECT_EQ(ReadPrivateProfileString("Backups", "Count", "0", file), "0");
    ASSERT_TRUE(WritePrivateProfileString("Backups", "Count", "2", file));
    ASSERT_TRUE(WritePrivateProfileString("Backups", "Backup0", "/b/one.fbk", file));
    ASSERT_TRUE(WritePrivateProfileString("Restore", "File", "/b/one.fbk", file));
    // Written as "Backups" and "Count": section and key names match without regard to case.
    EXPECT_EQ(ReadPrivateProfileString("backups", "COUNT", "", file), "2");
    EXPECT_EQ(ReadPrivateProfileString("Restore", "File", "", file), "/b/one.fbk");
    // A line break inside a value would split the entry in two, so the write is refused.
    EXPECT_FALSE(WritePrivateProfileString("Restore", "File", "a\nb", file));

    ASSERT_TRUE(DeletePrivateProfileSection("Restore", file));
    EXPECT_EQ(ReadPrivateProfileString("Restore", "File", "none", file), "none");
    ASSERT_TRUE(DeletePrivateProfileKey("Backups", "Backup0", file));
    EXPECT_EQ(ReadPrivateProfileString("Backups", "Backup0", "none", file), "none");
    EXPECT_EQ(ReadPrivateProfileString("Backups", "Count", "", file), "2");
    // Deleting from a file that is not there counts as done and must not create it.
    EXPECT_TRUE(DeletePrivateProfileKey("Backups", "Count", dir.Str() + "/other.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "other.ini"));
}

TEST(IniFileTest, ConcurrentWritersLoseNothing) {
    qmtest::TempDir dir("qmini");
    std::string file = dir.Str() + "/many.ini";
    std::vector<std::thread> threads;
    // Forty different keys from four threads: a write that rebuilt the file from an old copy would
    // drop another thread's key.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                WritePrivateProfileString("S", "k" + std::to_string(t) + "_" + std::to_string(i), "v", file);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(ReadPrivateProfileString("S", "k" + std::to_string(t) + "_" + std::to_string(i), "", file), "v");
}

TEST(IniFileTest, IniFileClassReadsOneSection) {
    qmtest::TempDir dir("qmini");
    auto path = dir.WriteFile("backup.ini", "[Restore]\nFile=/b/x.fbk\nLong=" + std::string(2000, 'a') + "\n");
    CINIFile ini;
    ini.m_section = "Restore";
    ini.m_fileName = path.string();
    EXPECT_EQ(ini.GetString("File", ""), "/b/x.fbk");
    EXPECT_EQ(ini.GetString("Missing", "dflt"), "dflt");
    // The 2000 characters written come back cut to 1023.
    EXPECT_EQ(ini.GetString("Long", "").size(), 1023u);
}
