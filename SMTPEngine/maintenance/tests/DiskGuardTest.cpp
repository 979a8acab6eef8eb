// The disk guard with free space given by the test: when the listener stops
// and starts again, when the warning goes out, and how folders group into
// filesystems.
#include "SMTPEngine/maintenance/DiskGuard.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "foundation/log/LogQueue.h"
#include "foundation/xml/XmlDocument.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace maintenancetest;

// The arguments of one warning call, kept so that a test can check their values as well as count
// the calls.
struct Warning {
    std::string root;
    uint64_t freeBytes, threshold;
};

// Plays the system around the guard: the hooks read and change these fields, so what the guard
// does at one check is what it finds at the next. The hooks capture the rig's address, so the rig
// must outlive the guard and must not be moved.
struct GuardRig {
    std::map<std::string, uint64_t> freeBytes; // by mount point; missing: the query fails
    bool listenerRunning = true;
    int stops = 0, starts = 0;
    std::vector<Warning> warnings;

    CDiskGuard MakeGuard() {
        return CDiskGuard(CDiskGuard::Hooks{[this](const std::string& root, uint64_t& bytes) {
                                                auto found = freeBytes.find(root);
                                                if (found == freeBytes.end()) return false;
                                                bytes = found->second;
                                                return true;
                                            },
                                            [this] { return listenerRunning; },
                                            [this] {
                                                ++stops;
                                                // The flag has to change along with the count,
                                                // because the guard asks for the running state
                                                // through its own hook and would otherwise find the
                                                // listener still up after stopping it.
                                                listenerRunning = false;
                                            },
                                            [this] {
                                                ++starts;
                                                listenerRunning = true;
                                            },
                                            [this](const std::string& root, uint64_t bytes, uint64_t threshold) {
                                                warnings.push_back({root, bytes, threshold});
                                            }});
    }
};

// Gives 10,240,000 bytes as the warning level and 1,024,000 as the stop level; the other settings
// keep their defaults.
DiskGuardSettings Thresholds() {
    DiskGuardSettings settings;
    settings.lowBytes = 10000ull * 1024;
    settings.shutdownBytes = 1000ull * 1024;
    return settings;
}

TEST(DiskRoots, FoldersOnOneFilesystemGiveOneRootNamedByItsMountPoint) {
    qmtest::TempDir dir("qmdiskroots");
    CDiskRoots roots;
    roots.AddDiskRoot(dir.Str() + "/Inbound");
    // These folders do not exist, so the root has to be found from the part of the path that does.
    // It then equals the root of the first folder and adds no second entry.
    roots.AddDiskRoot(dir.Str() + "/Logs/not/yet/made");
    // On Linux /proc is a filesystem of its own, which gives a second root whatever disk the
    // temporary folder is on.
    roots.AddDiskRoot("/proc/self");
    ASSERT_EQ(roots.Roots().size(), 2u);
    EXPECT_EQ(roots.Roots()[0], CDiskRoots::MountPointOf(dir.Str()));
    EXPECT_EQ(roots.Roots()[1], "/proc");
    EXPECT_EQ(CDiskRoots::MountPointOf("/"), "/");
}

TEST(DiskGuard, ShutdownThresholdStopsTheListenerUntilEveryRootIsAbove) {
    qmtest::UseProjectLanguageTexts();
    qmtest::TempDir dir("qmdiskguard");
    const std::string root = CDiskRoots::MountPointOf(dir.Str());
    GuardRig rig;
    CDiskGuard guard = rig.MakeGuard();
    const DiskGuardSettings settings = Thresholds();
    // Throws away earlier log lines, so that the text searched at the end comes from the steps
    // below.
    DrainLog();

    struct Step {
        uint64_t freeBytes;
        bool running;
        int stops, starts, warnings;
    } steps[] = {
        {settings.shutdownBytes + 1, true, 0, 0, 1},  // below the warning level only: one warning
        {settings.shutdownBytes, false, 1, 0, 1},     // equal to the shutdown threshold: stop
        {settings.shutdownBytes - 5, false, 1, 0, 1}, // still short: nothing more
        {settings.shutdownBytes + 1, true, 1, 1, 1},  // above it: started again
        {settings.lowBytes + 1, true, 1, 1, 1},       // shortage over
        {settings.lowBytes, true, 1, 1, 2},           // a new shortage warns again
    };
    // One guard lives through all steps, so each row depends on the rows before it and their order
    // matters. At 1,024,001 free bytes it warns but leaves the listener running, at 1,024,000 it
    // stops it, and back at 1,024,001 it starts it again without a second warning. Only after free
    // space has risen above 10,240,000 does a new shortage warn again.
    for (const Step& step : steps) {
        rig.freeBytes[root] = step.freeBytes;
        // Both folders lie on the same filesystem, so one step must give one warning and one stop,
        // not two.
        guard.Check(settings, {dir.Str(), dir.Str() + "/Inbound"});
        EXPECT_EQ(rig.listenerRunning, step.running) << step.freeBytes;
        EXPECT_EQ(rig.stops, step.stops) << step.freeBytes;
        EXPECT_EQ(rig.starts, step.starts) << step.freeBytes;
        EXPECT_EQ(int(rig.warnings.size()), step.warnings) << step.freeBytes;
        // The guard's own low-disk flag has to follow the listener through every step, including
        // the restart.
        EXPECT_EQ(guard.LowDiskStop(), !step.running) << step.freeBytes;
    }
    ASSERT_FALSE(rig.warnings.empty());
    EXPECT_EQ(rig.warnings[0].root, root);
    // The first warning carries the free space of the first step and the warning level, not the
    // stop level.
    EXPECT_EQ(rig.warnings[0].freeBytes, settings.shutdownBytes + 1);
    EXPECT_EQ(rig.warnings[0].threshold, settings.lowBytes);

    const std::string log = DrainLog();
    CStr expected;
    // The stop came at exactly the threshold, so free space and threshold are the same number in
    // the expected line.
    expected.FormatResource(1277, (long long)settings.shutdownBytes, root.c_str(), (long long)settings.shutdownBytes);
    EXPECT_NE(log.find(expected.c_str()), std::string::npos) << log;
    qmtest::ForgetProjectLanguageTexts();
}

TEST(DiskGuard, SwitchesAndFailedQueries) {
    qmtest::TempDir dir("qmdiskguard");
    const std::string root = CDiskRoots::MountPointOf(dir.Str());
    // Turns off one switch at a time on a full disk, so a missing stop or warning can come only
    // from that switch. The two actions are independent: without the mail the stop still happens,
    // and without the stop the mail still goes out.
    struct Case {
        const char* name;
        bool check, warn, shutdown, queryWorks;
        int stops, warnings;
    } cases[] = {
        {"all on", true, true, true, true, 1, 1},
        {"guard off", false, true, true, true, 0, 0},
        {"no warning mail", true, false, true, true, 1, 0},
        {"no automatic stop", true, true, false, true, 0, 1},
        {"a root that cannot be asked is skipped", true, true, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        GuardRig rig;
        // Zero free bytes is below both levels. Leaving the map empty instead makes the query
        // fail, and such a root must not be taken for a full one.
        if (c.queryWorks) rig.freeBytes[root] = 0;
        CDiskGuard guard = rig.MakeGuard();
        DiskGuardSettings settings = Thresholds();
        settings.check = c.check;
        settings.sendWarning = c.warn;
        settings.autoShutdown = c.shutdown;
        guard.Check(settings, {dir.Str()});
        EXPECT_EQ(rig.stops, c.stops) << c.name;
        EXPECT_EQ(int(rig.warnings.size()), c.warnings) << c.name;
    }
    DrainLog();
}

TEST(DiskGuard, ThresholdsAreReadInKilobytes) {
    struct Case {
        const char* low;
        const char* shutdown;
        uint64_t lowBytes, shutdownBytes;
    } cases[] = {
        {"2147483647", "1", 2147483647ull * 1024, 1024},
        {"-5", "-1", 0, 0},
    };
    // The first case gives 2,199,023,254,528 bytes, which does not fit in 32 bits, so the
    // multiplication by 1024 has to be done in 64 bits. Negative settings become 0 and must not
    // wrap round to a huge unsigned threshold.
    for (const Case& c : cases) {
        SetSetting("Disk", "LowDiskThreshold", c.low);
        SetSetting("Disk", "AutoShutdownThreshold", c.shutdown);
        const DiskGuardSettings settings = DiskGuardSettings::Read();
        EXPECT_EQ(settings.lowBytes, c.lowBytes) << c.low;
        EXPECT_EQ(settings.shutdownBytes, c.shutdownBytes) << c.shutdown;
    }
}

TEST(DiskGuard, WarningDocumentNamesTheRootAndBothNumbers) {
    // The free space is larger than a 32-bit number can hold, so the document must carry it in
    // full.
    CXmlDocument doc = LowDiskWarningDocument("/var", 123456789012ull, 10240000);
    const std::string text = doc.GetDocumentText().c_str();
    EXPECT_NE(text.find("<root>"), std::string::npos) << text;
    // Compared as text, so the order of the attributes and their plain decimal form are part of
    // what is checked.
    EXPECT_NE(text.find("<Drive BytesAvail=\"123456789012\" Threshold=\"10240000\">/var</Drive>"), std::string::npos)
        << text;
}

} // namespace
