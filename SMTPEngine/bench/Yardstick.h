#pragma once
// The outside tool a mail benchmark is measured beside: its fixed command
// line runs once per iteration, after an untimed preparation of its input,
// and counts as that many messages per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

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
