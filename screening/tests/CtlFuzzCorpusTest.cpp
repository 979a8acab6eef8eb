// The control-file reader's fuzz corpus runs as an ordinary test.
#include "screening/fuzz/CtlReaderInput.h"
#include "screening/ctl/tests/CtlTestFiles.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

// Feeds each file in the golden-file folder to the control-file reader's fuzz entry point; the
// final count keeps an empty folder from passing as a successful run.
TEST(CtlFuzzCorpus, EverySeedRuns) {
    const auto folder = qmtest::GoldenFile("").parent_path();
    int seeds = 0;
    for (const std::string& name : qmtest::FileNames(folder)) {
        const std::string input = qmtest::ReadFile(folder / name);
        ctlfuzz::RunInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++seeds;
    }
    EXPECT_GT(seeds, 0);
}
