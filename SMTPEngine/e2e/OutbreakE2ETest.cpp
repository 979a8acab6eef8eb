// The outbreak rules in the running gateway: with the add-on installed and
// the test classifier library configured the scanner starts and an outbreak
// rule acts on what the classifier says; without a classifier the rule is
// left out of the compiled set.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "database/screendata/FilterScripts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr int16_t kOutbreakVirusEditor = 25;

class OutbreakE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        H().HoldDeliveriesAt(holdingHost_);
        InstallAddOn();
        UseDataRule("outbreak e2e",
                    "require [\"quillmere\",\"reject\"];\n"
                    "if OutbreakProtection \"virus\" { reject \"Outbreak virus found\"; }",
                    kOutbreakVirusEditor);
    }
    void CleanUp() override {
        std::error_code ignored;
        fs::remove_all(H().Root() + "Plugins", ignored);
        fs::remove(H().Root() + "App/classifier.so", ignored);
    }
    // The add-on's plug-in file says the add-on is installed; the classifier
    // library is the test's. Both writable by their owner alone.
    void InstallAddOn() {
        const fs::path klav = fs::path(H().Root()) / "Plugins" / "Klav";
        fs::create_directories(klav);
        std::ofstream(klav / "QMAV_KlavPlugin.so") << "";
        fs::copy_file(QM_FAKE_CLASSIFIER, H().Root() + "App/classifier.so", fs::copy_options::overwrite_existing);
        for (const std::string& path : {klav.parent_path().string(), klav.string(), H().Root() + "App",
                                        H().Root() + "App/classifier.so", (klav / "QMAV_KlavPlugin.so").string()})
            ::chmod(path.c_str(), 0755);
    }
    std::string Send(const std::string& body) {
        std::string output;
        RunCommand("swaks --to one@example.net --from sender@example.org --server 127.0.0.1:" + std::to_string(port_) +
                       " --body '" + body + "'",
                   &output);
        return output;
    }

    SilentListener holdingHost_;
};

TEST_F(OutbreakE2E, AnOutbreakRuleRunsWithTheClassifierAndIsDroppedWithout) {
    struct Case {
        const char* what;
        const char* library; // OutbreakProtection/ClassifierLibrary
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {"classified as a virus", "App/classifier.so", "a virus inside", "<** 550 Outbreak virus found"},
        {"classified clean", "App/classifier.so", "nothing to see", "<-  250 "},
        {"no classifier: the rule is left out", "", "a virus inside", "<-  250 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set("OutbreakProtection", "ClassifierLibrary", c.library);
        ASSERT_TRUE(H().Start());
        const std::string output = Send(c.body);
        EXPECT_NE(output.find(c.reply), std::string::npos) << output;
        EXPECT_EQ(H().Stop(), 0);
        const std::string log = H().SystemLog();
        EXPECT_EQ(log.find("Outbreak protection started") != std::string::npos, *c.library != '\0') << log;
        for (const std::string& file : H().LogFiles("System")) fs::remove(file);
    }
}

} // namespace
} // namespace e2e
