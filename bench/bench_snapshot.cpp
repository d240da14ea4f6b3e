// Process list costs. Run: build-dir/bench/bench_snapshot
//
//   BM_TakeSnapshot             reading the whole process list once
//   BM_TickWithNames/N          one snapshot, then N names asked of it (what a
//                               tick with N tracked applications costs)
//   BM_AskNames/N               only the N questions, of a snapshot taken before
//   BM_FreshSnapshotPerName/N   N names, each with a snapshot of its own
#include "platform/process.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

// Half the names are those of running processes, half are not running.
std::vector<std::string> namesToAsk(size_t count)
{
    const auto snapshot = platform::ProcessSnapshot::take();
    std::vector<std::string> names;
    const auto& processes = snapshot.processes();
    for (size_t i = 0; i < count; ++i) {
        if (i % 2 == 0 && !processes.empty())
            names.push_back(processes[i % processes.size()].commName);
        else
            names.push_back("not-running-" + std::to_string(i) + ".exe");
    }
    return names;
}

void BM_TakeSnapshot(benchmark::State& state)
{
    size_t processes = 0;
    for (auto _ : state) {
        auto snapshot = platform::ProcessSnapshot::take();
        processes = snapshot.processes().size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_TakeSnapshot)->Unit(benchmark::kMicrosecond);

void BM_TickWithNames(benchmark::State& state)
{
    const auto names = namesToAsk(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const auto snapshot = platform::ProcessSnapshot::take();
        int running = 0;
        for (const auto& name : names)
            running += snapshot.contains(name);
        benchmark::DoNotOptimize(running);
    }
}
BENCHMARK(BM_TickWithNames)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_AskNames(benchmark::State& state)
{
    const auto names = namesToAsk(static_cast<size_t>(state.range(0)));
    const auto snapshot = platform::ProcessSnapshot::take();
    for (auto _ : state) {
        int running = 0;
        for (const auto& name : names)
            running += snapshot.contains(name);
        benchmark::DoNotOptimize(running);
    }
}
BENCHMARK(BM_AskNames)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_FreshSnapshotPerName(benchmark::State& state)
{
    const auto names = namesToAsk(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        int running = 0;
        for (const auto& name : names)
            running += platform::isProcessRunning(name);
        benchmark::DoNotOptimize(running);
    }
}
BENCHMARK(BM_FreshSnapshotPerName)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
