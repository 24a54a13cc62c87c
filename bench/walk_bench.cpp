// The walk of key-entry scripts against the host registry, register then unregister, and the
// whole-tree delete, at 10^3 to 10^6 keys: time per entry, which should not grow with the count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_cases.h"
#include "bench/script_generators.h"
#include "engine/runner/key_handle.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Enough iterations that every size takes about the same time, with one for the largest.
benchmark::IterationCount IterationsFor(std::size_t entries) {
    return entries >= 1'000'000 ? 1 : entries >= 100'000 ? 2 : entries >= 10'000 ? 5 : 30;
}

// Repetitions of which the fastest is reported.
int RepetitionsFor(std::size_t entries) { return entries >= 1'000'000 ? 2 : 3; }

// A missing Bench key counts as a failure too: the script marks it NoRemove, so it must outlast
// unregistering, without subkeys.
bool BenchKeyIsEmpty() {
    platform::HKEY bench = nullptr;
    if (platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, u"Bench", 0, platform::KEY_READ, &bench) != 0) return false;
    const bool empty = !KeyHasSubkeys(bench);
    // The close stands first because && would skip it after a false `empty`, leaving a handle open
    // that the callers' count would then include.
    return platform::RegCloseKey(bench) == 0 && empty;
}

// Times register and unregister apart and reports their sum as the iteration's time. Building the
// script and resetting the registry stay outside the clock.
void Walk(benchmark::State& state, TreeShape shape, std::size_t entries) {
    const std::u16string script = KeyEntryScript(entries, shape);
    double registerSeconds = 0;
    double unregisterSeconds = 0;
    for (auto _ : state) {
        // Each iteration must register into an empty registry; otherwise it would measure opening
        // keys that are already there.
        host::ResetRegistry();
        CRegScriptRunner runner(nullptr);
        const Clock::time_point start = Clock::now();
        const platform::HRESULT registered = runner.RunScript(script.c_str(), true);
        const Clock::time_point middle = Clock::now();
        const platform::HRESULT unregistered = runner.RunScript(script.c_str(), false);
        const Clock::time_point end = Clock::now();
        // Checked only after the last clock reading, so the checks add nothing to either time.
        if (registered != platform::S_OK || unregistered != platform::S_OK) {
            state.SkipWithError("the walk failed");
            return;
        }
        registerSeconds += SecondsBetween(start, middle);
        unregisterSeconds += SecondsBetween(middle, end);
        state.SetIterationTime(SecondsBetween(start, end));
    }
    // Looks at what the last iteration left, since each reset wipes the result of the one before.
    // It must therefore come ahead of the final reset.
    if (!BenchKeyIsEmpty() || host::OpenHandleCount() != 0) {
        state.SkipWithError("unregistering left keys or handles behind");
        return;
    }
    // Turns summed seconds into nanoseconds per entry: 0.5 s over 5 iterations of 10,000 entries
    // gives 0.5 * 1e9 / 5 / 10,000 = 10,000 ns.
    const double perEntry = 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(entries);
    state.counters["register_ns"] = registerSeconds * perEntry;
    state.counters["unregister_ns"] = unregisterSeconds * perEntry;
    state.counters["entries"] = static_cast<double>(entries);
    host::ResetRegistry();
}

// Unregistering when HKCU\Bench is absent reads every entry in RecoveryMode and calls the registry
// once: the walk's own cost per entry, its reading and its checks, without the registry's.
void WalkAbsent(benchmark::State& state, std::size_t entries) {
    const std::u16string script = KeyEntryScript(entries, TreeShape::Wide);
    // Once is enough: the loop only unregisters, so Bench stays absent throughout.
    host::ResetRegistry();
    for (auto _ : state) {
        // The library times this whole loop body, so making the runner is part of the figure; over
        // many entries it hardly counts.
        CRegScriptRunner runner(nullptr);
        if (runner.RunScript(script.c_str(), false) != platform::S_OK) {
            state.SkipWithError("the walk failed");
            return;
        }
    }
    state.counters["entries"] = static_cast<double>(entries);
}

// Rebuilds the tree for every iteration, as the delete uses it up, and times the delete alone.
void DeleteTree(benchmark::State& state, TreeShape shape, std::size_t keys) {
    double seconds = 0;
    for (auto _ : state) {
        host::ResetRegistry();
        if (CreateKeyTree(platform::HKEY_CURRENT_USER, u"BenchTree", keys, shape) != 0) {
            state.SkipWithError("building the tree failed");
            return;
        }
        CRegKeyHandle root;
        root.Borrow(platform::HKEY_CURRENT_USER);
        const Clock::time_point start = Clock::now();
        const platform::LSTATUS deleted = root.DeleteChildTree(u"BenchTree");
        const Clock::time_point end = Clock::now();
        // Ends the loan of the predefined key after the clock has stopped and before the check
        // that may return, so both ways out pass through it.
        root.Unborrow();
        // BenchTree is the only key created since the reset, so any subkey still under the root
        // means the delete was incomplete.
        if (deleted != 0 || KeyHasSubkeys(platform::HKEY_CURRENT_USER)) {
            state.SkipWithError("DeleteChildTree failed");
            return;
        }
        seconds += SecondsBetween(start, end);
        state.SetIterationTime(SecondsBetween(start, end));
    }
    // Counts handles left by building the trees as well as by deleting them; CreateKeyTree closes
    // its own.
    if (host::OpenHandleCount() != 0) {
        state.SkipWithError("DeleteChildTree left handles open");
        return;
    }
    // `keys` includes BenchTree itself, so the time is shared among all the keys deleted.
    state.counters["delete_ns"] =
        seconds * 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(keys);
    state.counters["entries"] = static_cast<double>(keys);
    host::ResetRegistry();
}

}  // namespace

void RegisterWalkBenchmarks() {
    for (const TreeShape shape : kTreeShapes) {
        for (const std::size_t entries : kTreeSizes) {
            const std::string suffix = std::string(ShapeName(shape)) + "/" + std::to_string(entries);
            // Iterations are fixed because the library would otherwise pick a count from the
            // manual time alone, while the untimed resets and checks also take time. Names look
            // like walk/wide/1000.
            benchmark::RegisterBenchmark(("walk/" + suffix).c_str(), Walk, shape, entries)
                ->Iterations(IterationsFor(entries))
                ->Repetitions(RepetitionsFor(entries))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    // Uses the library's own clock, unlike the cases around it, and repeats until 0.2 s have
    // passed. The size stands in both the name and the argument, and the two must agree.
    benchmark::RegisterBenchmark("walk_absent/wide/100000", WalkAbsent, std::size_t{100000})
        ->MinTime(0.2)
        ->Repetitions(5)
        ->ReportAggregatesOnly(false)
        ->Unit(benchmark::kMillisecond);
    // A loop of its own, so that the delete cases are registered after all the walks.
    for (const TreeShape shape : kTreeShapes) {
        for (const std::size_t keys : kTreeSizes) {
            const std::string suffix = std::string(ShapeName(shape)) + "/" + std::to_string(keys);
            benchmark::RegisterBenchmark(("delete_tree/" + suffix).c_str(), DeleteTree, shape, keys)
                ->Iterations(IterationsFor(keys))
                ->Repetitions(RepetitionsFor(keys))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace bench
