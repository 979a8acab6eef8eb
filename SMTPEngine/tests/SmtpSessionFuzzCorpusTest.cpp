// The session fuzz target's seed corpus runs as an ordinary test.
#include "SMTPEngine/fuzz/SmtpSessionInput.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(SmtpSessionFuzzCorpus, EverySeedRuns) {
    const std::filesystem::path folder =
        std::filesystem::path(QM_SOURCE_DIR) / "SMTPEngine/fuzz/corpus/SmtpSessionFuzz";
    int seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string input = text.str();
        smtpfuzz::RunInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++seeds;
    }
    EXPECT_GE(seeds, 8);
}
