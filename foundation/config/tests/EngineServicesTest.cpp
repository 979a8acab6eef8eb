/*
 * Checks how the installation root is worked out from a program's path, the program banner and the
 * shutdown event.
 */
#include "foundation/config/EngineServices.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineServices, InstallRootIsTheFolderAboveTheProgramsFolder) {
    struct Case {
        const char* program;
        const char* root;
    };
    const Case cases[] = {
        {"/opt/quillmere/App/Quillmere", "/opt/quillmere/"},
        {"/App/Quillmere", "/"},
        {"/Quillmere", "/"},
        {"build/root/App/QMDBTool", "build/root/"},
    };
    for (const Case& c : cases) EXPECT_EQ(InstallRootOf(c.program), c.root) << c.program;

    SetInstallRoot("/opt/quillmere");
    EXPECT_EQ(InstallRoot(), "/opt/quillmere/");
    // The root is shared by the process, so this test's value must not stay for later ones.
    SetInstallRoot("");
}

TEST(EngineServices, BannerAndEvents) {
    EXPECT_EQ(ProgramBanner(), "Quillmere v1.0.0");
    // Every caller must get the same event, or a worker could wait on one that nobody sets.
    EXPECT_EQ(&ShutdownEvent(), &ShutdownEvent());
    EXPECT_FALSE(ShutdownEvent().IsSet());
    ShutdownEvent().Set();
    EXPECT_TRUE(ShutdownEvent().IsSet()); // manual reset: stays set for every worker
    EXPECT_TRUE(ShutdownEvent().Wait(0));
    EXPECT_TRUE(ShutdownEvent().Wait(0));
    ShutdownEvent().Reset();
}

} // namespace
