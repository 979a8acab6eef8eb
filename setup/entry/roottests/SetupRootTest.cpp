// The installer library's root as its load makes it: its Services hold the
// parts the library uses and nothing else, and a failure of a call reaches
// the installer's callback through the root's error sink.
#include "setup/ProcessTermination.h"
#include "setup/entry/SetupRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SetupRoot, ServicesHoldTheLibrarysPartsOnly) {
    SetupRoot root;
    EXPECT_EQ(Sorted(root.Get().Missing()), Sorted(SetupRoot::Absent()));
    EXPECT_NE(root.Get().clock, nullptr);
}

std::vector<std::pair<std::string, std::string>> g_reported;
void Record(const char* caption, const char* text) { g_reported.emplace_back(caption, text); }

TEST(SetupRoot, AFailureReachesTheCallbackTheInstallerGave) {
    SetupRoot root;
    g_reported.clear();
    EXPECT_EQ(qmsetup::TerminateInstalledProcesses(root.Errors(), "QMSleeper", ""), 0);
    EXPECT_TRUE(g_reported.empty()) << "no callback given yet";
    root.Errors().SetCallback(&Record);
    EXPECT_EQ(qmsetup::TerminateInstalledProcesses(root.Errors(), "QMSleeper", ""), 0);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(g_reported[0].first, "TerminateProcessByName");
    EXPECT_EQ(g_reported[0].second, "Not an installation folder: \"\"");
    root.Errors().SetCallback(nullptr);
    EXPECT_EQ(qmsetup::TerminateInstalledProcesses(root.Errors(), "QMSleeper", ""), 0);
    EXPECT_EQ(g_reported.size(), 1u);
}

} // namespace
