#pragma once
// One fuzz input: the first byte picks the stage ('1' to '6', any other byte
// modulo 6), the rest is the script. It is parsed, written as XML, run when
// it parsed, and freed; any inconsistency aborts.
#include "foundation/xml/XmlDocument.h"
#include "screening/sieve/SieveInterpreter.h"
#include "screening/sieve/SieveParser.h"
#include "screening/sieve/SieveXml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace sievefuzz {

inline void Check(bool condition) {
    if (!condition) std::abort();
}

// Answers every test by matching its first strings with its own tags.
class MatchingApp : public CSieveApp {
public:
    bool EvaluateTest(const SieveTest& test) override {
        if (test.arg1.empty() || test.arg2.empty()) return false;
        const std::string& value = test.arg1.front();
        return SieveMatch(test.args.matchType, value.size(), test.args.comparator, test.args.relation,
                          test.arg2.front().c_str(), value.c_str());
    }
    bool ExecuteCommand(const SieveCommand&) override {
        ++commands;
        return true;
    }
    int commands = 0;
};

inline int StageOf(uint8_t b) { return b >= '1' && b <= '6' ? b - '0' : 1 + b % 6; }

inline void RunInput(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const int stage = StageOf(data[0]);
    const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

    SieveBlock root;
    CSieveParser parser;
    parser.InitKeywords();
    const int rc = parser.Parse(stage, script, root);
    Check(rc == 0 || rc == -1);
    Check((rc == 0) == root.complete);
    Check(rc == 0 || !parser.ErrorText().empty());

    CXmlDocument doc;
    SieveBlockToXml(root, doc);
    Check(doc.IsWellFormed());

    MatchingApp app;
    RunSieveBlock(root, app);
    Check(rc == 0 || app.commands == 0);

    FreeSieveBlock(root);
    Check(root.commands.empty() && !root.complete);
}

} // namespace sievefuzz
