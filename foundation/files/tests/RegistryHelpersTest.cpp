#include "foundation/files/RegistryHelpers.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace qm;

namespace {

class ScopedConfig {
public:
    ScopedConfig() : dir_("qmreg") {
        if (const char* old = std::getenv("QUILLMERE_CONFIG")) old_ = old;
        setenv("QUILLMERE_CONFIG", (dir_.Str() + "/quillmere.conf").c_str(), 1);
    }
    ~ScopedConfig() {
        if (old_)
            setenv("QUILLMERE_CONFIG", old_->c_str(), 1);
        else
            unsetenv("QUILLMERE_CONFIG");
    }
    const qmtest::TempDir& Dir() const { return dir_; }

private:
    qmtest::TempDir dir_;
    std::optional<std::string> old_;
};

// Runs `body` in a child process; answers its exit status.
template <class Body>
int InChildProcess(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(RegistryHelpersTest, RunAsServiceAndDatabasePath) {
    ScopedConfig config;
    EXPECT_TRUE(GetRunAsService()); // missing counts as 1
    EXPECT_EQ(GetDBPathSetting(), "");
    struct Case {
        const char* stored;
        bool runAsService;
    } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"not a number", true}};
    for (const auto& c : cases) {
        config.Dir().WriteFile("quillmere.conf", std::string("[Quillmere]\nRunAsService=") + c.stored + "\n");
        EXPECT_EQ(GetRunAsService(), c.runAsService) << c.stored;
    }
    uint32_t zero = 0;
    ASSERT_TRUE(WriteRegistryValue("SOFTWARE\\Tarnwick Technologies\\Quillmere", "RunAsService", RegistryType::Dword,
                                   &zero, sizeof zero));
    EXPECT_FALSE(GetRunAsService());
    const char path[] = "/var/lib/quillmere/qm.fdb";
    ASSERT_TRUE(WriteRegistryValue("software/tarnwick technologies/quillmere/", "DBPath", RegistryType::String, path,
                                   sizeof path));
    EXPECT_EQ(GetDBPathSetting(), path);
}

TEST(RegistryHelpersTest, ReadIntoABuffer) {
    ScopedConfig config;
    ASSERT_TRUE(WriteRegistryString("URL", "http://127.0.0.1:8080"));
    char buf[64];
    EXPECT_EQ(ReadRegistryValue(kProductKeyPath, "url", buf, sizeof buf), 22);
    EXPECT_STREQ(buf, "http://127.0.0.1:8080");
    EXPECT_EQ(ReadRegistryValue(kProductKeyPath, "URL", buf, 10), -1); // does not fit
    EXPECT_EQ(ReadRegistryValue(kProductKeyPath, "Missing", buf, sizeof buf), -1);
    EXPECT_EQ(ReadRegistryValue("Software\\Other", "URL", buf, sizeof buf), -1);
    EXPECT_FALSE(WriteRegistryString("URL", "two\nlines"));
    EXPECT_FALSE(WriteRegistryValue("Software\\Other", "URL", RegistryType::String, "x", 1));
    uint32_t v = 1;
    EXPECT_FALSE(WriteRegistryValue(kProductKeyPath, "RunAsService", RegistryType::Dword, &v, 2));
}

TEST(RegistryHelpersTest, AnotherProcessReadsWhatOneWrote) {
    ScopedConfig config;
    ASSERT_EQ(GetDBPathSetting(), ""); // read once before, so nothing may be cached
    int written = InChildProcess([] {
        bool ok = WriteRegistryString("DBPath", "/srv/qm/quillmere.fdb") && WriteRegistryDword("RunAsService", 0);
        return ok ? 0 : 1;
    });
    ASSERT_EQ(written, 0);
    EXPECT_EQ(GetDBPathSetting(), "/srv/qm/quillmere.fdb");
    EXPECT_FALSE(GetRunAsService());

    ASSERT_TRUE(WriteRegistryString("URL", "https://127.0.0.1:443"));
    int read = InChildProcess([] { return ReadRegistryString("URL").value_or("") == "https://127.0.0.1:443" ? 0 : 1; });
    EXPECT_EQ(read, 0);
}
