// Parsing every system rule a new database holds, built from the default
// settings.
#include "database/schema/DefaultSettings.h"
#include "screening/rules/SystemRules.h"
#include "screening/sieve/SieveParser.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Fills a settings map in memory and builds the rules from it, so no database is needed.
std::vector<ScriptRecord> DefaultRules() {
    SettingsSectionMap defaults;
    AddDefaultSettings(defaults);
    return BuildGlobalSystemRules(defaults);
}

// Rule building and the byte count stay outside the timed loop. Each rule gets a new parser and
// root block, so keyword setup is part of the measured cost.
void BM_ParseDefaultSystemRules(benchmark::State& state) {
    const std::vector<ScriptRecord> rules = DefaultRules();
    std::size_t bytes = 0;
    for (const ScriptRecord& r : rules) bytes += r.script.size();
    for (auto _ : state) {
        for (const ScriptRecord& r : rules) {
            SieveBlock root;
            CSieveParser parser;
            parser.InitKeywords();
            benchmark::DoNotOptimize(parser.Parse(r.event, r.script, root));
        }
    }
    // bytes is the script total of one pass over all the rules, hence the multiplication by the
    // passes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["rules"] = static_cast<double>(rules.size());
}
BENCHMARK(BM_ParseDefaultSystemRules);

} // namespace
