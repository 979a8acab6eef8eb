// Costs of the string work done on every SMTP command and list look-up.
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_FormatReply(benchmark::State& state) {
    CStr reply("en", "");
    for (auto _ : state) {
        reply.Format("%d %s <%s> SIZE=%I64d", 250, "Sender ok", "someone@example.org",
                     static_cast<int64_t>(123456789012LL));
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_FormatReply);

void BM_FindNoCase(benchmark::State& state) {
    CStr text("en", std::string(4096, 'x').append("Content-Type: text/plain").c_str());
    const CStr needle("en", "content-type:");
    for (auto _ : state) benchmark::DoNotOptimize(text.Find(needle));
}
BENCHMARK(BM_FindNoCase);

// Twenty '*' against a 10 KB text that cannot match: must stay well under a millisecond.
void BM_WildcardManyStars(benchmark::State& state) {
    std::string pattern;
    for (int i = 0; i < 20; ++i) pattern += "*a";
    pattern += "*b";
    const std::string text(10 * 1024, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(WildcardMatchNoCase(pattern.c_str(), text.c_str()));
}
BENCHMARK(BM_WildcardManyStars)->Unit(benchmark::kMicrosecond);

void BM_WildcardAddress(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(WildcardMatchNoCase("*@*.example.#.org", "Someone@mail.EXAMPLE.42.org"));
}
BENCHMARK(BM_WildcardAddress);

} // namespace
