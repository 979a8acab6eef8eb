// The fuzz target's seed corpus runs as an ordinary test.
#include "screening/sieve/fuzz/SieveFuzzInput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// RunInput aborts on an inconsistency, so a bad seed ends the whole test program instead of
// failing one expectation.
TEST(SieveFuzzCorpus, EverySeedRuns) {
    const std::filesystem::path folder =
        std::filesystem::path(QM_SOURCE_DIR) / "screening/sieve/fuzz/corpus/SieveParserFuzz";
    int seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string input = text.str();
        sievefuzz::RunInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++seeds;
    }
    // Without this a folder emptied by mistake would pass, as the loop would check nothing.
    EXPECT_GT(seeds, 30);
}
