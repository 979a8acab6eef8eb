#pragma once
// A screening session for the dispatch tests: it keeps what it logs, notes
// which commands the rules reached, and runs scripts through the project's
// parser.
#include "foundation/config/LanguageStrings.h"
#include "screening/sieve/SieveParser.h"
#include "screening/tests/SieveQMTestSession.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qmtest {

class DispatchSession : public TestSession {
public:
    struct Line {
        std::string text;
        int level;
    };

    void Log(const char* text, int direction, int level) override {
        lines.push_back({text ? text : "", level});
        TestSession::Log(text, direction, level);
    }
    bool ExecuteCommand(const SieveCommand& command) override {
        if (command.id == SieveCmdKeep) ++commands;
        return true;
    }

    // Runs "if <test> { keep; }" at the stage: whether the test held.
    bool Holds(const std::string& require, const std::string& test, int stage = 6) {
        const std::string script =
            (require.empty() ? "" : "require [" + require + "];\n") + "if " + test + " { keep; }\n";
        SieveBlock root;
        InitSieveBlock(root);
        CSieveParser parser;
        EXPECT_EQ(parser.Parse(stage, script, root), 0) << script << "\n" << parser.ErrorText().c_str();
        const int before = commands;
        RunSieveBlock(root, *this);
        return commands > before;
    }

    // The lines of language text `id`: those that start as the text does up
    // to its first "%".
    int CountLines(int id) const {
        const char* raw = CLanguageStrings::Instance().GetString("en", id);
        std::string start = raw ? raw : "";
        start = start.substr(0, start.find('%'));
        int n = 0;
        for (const Line& line : lines)
            if (!start.empty() && line.text.compare(0, start.size(), start) == 0) ++n;
        return n;
    }
    // The text of the last line, or empty.
    std::string LastLine() const { return lines.empty() ? std::string() : lines.back().text; }

    std::vector<Line> lines;
    int commands = 0;
};

} // namespace qmtest
