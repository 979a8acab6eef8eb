// The session fuzz target's seed corpus runs as an ordinary test.
#include "SMTPEngine/fuzz/SmtpSessionInput.h"
#include "screening/ctl/tests/CtlTestFiles.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

// Feeds each corpus file to the fuzz target's entry point. No result is compared, so a seed fails
// by crashing or by a check inside the run.
TEST(SmtpSessionFuzzCorpus, EverySeedRuns) {
    const auto folder = std::filesystem::path(QM_SOURCE_DIR) / "SMTPEngine/fuzz/corpus/SmtpSessionFuzz";
    int seeds = 0;
    for (const std::string& name : qmtest::FileNames(folder)) {
        const std::string input = qmtest::ReadFile(folder / name);
        smtpfuzz::RunInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++seeds;
    }
    // Guards against passing on an empty folder.
    EXPECT_GE(seeds, 8);
}
