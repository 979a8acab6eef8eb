#pragma once
// The outside tool a mail benchmark is measured beside: its fixed command
// line runs once per iteration, after an untimed preparation of its input,
// and counts as that many messages per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

// Iterations of a benchmark whose one pass lasts about a second: enough for
// a figure that one slow pass does not move (QM_BENCH_ITERATIONS, 3).
inline int BenchIterations() {
    const char* text = std::getenv("QM_BENCH_ITERATIONS");
    const int iterations = text ? std::atoi(text) : 3;
    return iterations > 0 ? iterations : 1;
}

inline void RunYardstick(benchmark::State& state, const std::string& command, int messages,
                         const std::function<void()>& prepare = {}) {
    int done = 0;
    for (auto _ : state) {
        if (prepare) {
            state.PauseTiming();
            prepare();
            state.ResumeTiming();
        }
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            break;
        }
        done += messages;
    }
    state.counters["messages_per_s"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
}
