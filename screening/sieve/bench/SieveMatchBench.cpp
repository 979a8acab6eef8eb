// Matching a 64 KB value with :matches and :regex.
#include "screening/sieve/SieveInterpreter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One copy of the line is 70 bytes, so 937 copies make 65,590 and the resize cuts the last 54,
// leaving exactly 65,536.
std::string Value64K() {
    std::string value;
    while (value.size() < 64 * 1024) value += "Received: from mail.example.com (mail.example.com [192.0.2.1]) by mx; ";
    value.resize(64 * 1024);
    return value;
}

// Every copy says "by mx", so "by spam" is found nowhere and no early success cuts the work short.
void BM_Matches64K(benchmark::State& state) {
    const std::string value = Value64K();
    for (auto _ : state)
        benchmark::DoNotOptimize(SieveMatch(SieveTagMatches, value.size(), SieveCompCaseMap, 0,
                                            "*example.com*[192.0.2.*]*by spam*", value.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_Matches64K);

// The address part fits in each copy and fails only at "spam".
void BM_Regex64K(benchmark::State& state) {
    const std::string value = Value64K();
    for (auto _ : state)
        benchmark::DoNotOptimize(SieveMatch(SieveTagRegex, value.size(), SieveCompCaseMap, 0,
                                            "\\[192\\.0\\.2\\.[0-9]+\\] by spam", value.c_str()));
    // Gives throughput: runs times 65,536 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_Regex64K);

} // namespace
