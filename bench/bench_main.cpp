// The benchmark binary's main: runs every case, then prints the short table of rates, ratios against
// the plain copy, time per entry across the sizes, and the allocation counts.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_cases.h"
#include "bench/script_generators.h"

namespace {

constexpr double kFlatGoal = 1.5;  // time per entry, largest size against smallest

// Keeps the fastest repetition of every case for the table (the machine may be shared: the best of a
// few repetitions is the figure least disturbed by others) and names each run on stderr.
class CollectingReporter : public benchmark::BenchmarkReporter {
public:
    // Returning true lets the library go on; false would stop it from running the benchmarks.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Skips the aggregate entries (mean, median and the like) that the library adds for
            // repeated cases. They are not runs, and could otherwise be taken for the fastest one.
            if (run.run_type != Run::RT_Iteration) continue;
            // function_name leaves out the suffixes for arguments, iterations and repetitions, so
            // the key equals the plain name that the tables look up. Cases that differ only in
            // their arguments need different names, or they would share one entry.
            const std::string name = run.run_name.function_name;
            // A failed run records nothing, so its counters read as -1 unless another repetition
            // succeeded. It also turns the exit status of the program to 1.
            if (run.error_occurred) {
                std::fprintf(stderr, "%-32s ERROR: %s\n", name.c_str(), run.error_message.c_str());
                failed = true;
                continue;
            }
            std::fprintf(stderr, "%-32s %10.3f ms/iteration, %lld iterations\n", name.c_str(),
                         run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6),
                         static_cast<long long>(run.iterations));
            // This is in the time unit of the case. Repetitions of one case share that unit, so
            // the values can be compared with each other, but not across cases.
            const double seconds = run.GetAdjustedRealTime();
            const auto best = fastest.find(name);
            // Time and counters are replaced together, so all counters of a name come from the
            // same repetition. On a tie the earlier one stays.
            if (best == fastest.end() || seconds < best->second) {
                fastest[name] = seconds;
                counters[name] = run.counters;
            }
        }
    }

    // The counter of a finished run, or a negative number when it did not run.
    [[nodiscard]] double Counter(const std::string& run, const std::string& counter) const {
        const auto found = counters.find(run);
        if (found == counters.end()) return -1;
        const auto value = found->second.find(counter);
        return value == found->second.end() ? -1 : value->second.value;
    }

    // The fastest repetition's time per iteration of a finished run, in the run's own time unit; negative
    // when it did not run.
    [[nodiscard]] double Fastest(const std::string& run) const {
        const auto found = fastest.find(run);
        return found == fastest.end() ? -1 : found->second;
    }

    bool failed = false;

private:
    std::map<std::string, benchmark::UserCounters> counters;
    std::map<std::string, double> fastest;
};

// A negative figure or goal means "not measured" and gets a dash. A figure equal to the goal still
// meets it.
const char* Verdict(double figure, double goal) {
    if (figure < 0 || goal < 0) return "-";
    return figure <= goal ? "meets" : "MISSES";
}

// Looks up each counter under prefix, shape and size, as in walk/<shape>/1000. The names must
// match those used at registration, since a mismatch shows only as dashes.
void PrintSizeTable(const CollectingReporter& results, const char* title, const char* prefix,
                    const std::vector<std::string>& columns) {
    std::printf("%s\n", title);
    std::printf("  %-9s %-11s", "shape", "ns/entry");
    for (const std::size_t size : bench::kTreeSizes) std::printf(" %9zu", size);
    std::printf(" %9s %6s\n", "max/min", "goal");
    for (const bench::TreeShape shape : bench::kTreeShapes) {
        for (const std::string& column : columns) {
            std::printf("  %-9s %-11s", bench::ShapeName(shape), column.c_str());
            double smallest = -1;
            double largest = -1;
            for (const std::size_t size : bench::kTreeSizes) {
                const std::string name = std::string(prefix) + bench::ShapeName(shape) + "/" + std::to_string(size);
                const double value = results.Counter(name, column);
                if (value < 0) {
                    std::printf(" %9s", "-");
                    continue;
                }
                std::printf(" %9.0f", value);
                // kTreeSizes ascends, so the first measured value belongs to the smallest size and
                // the last to the largest. The ratio compares these two, not the extremes: 100,
                // 90, 130 and 120 ns give 120 / 100 = 1.20x. If some sizes did not run, it covers
                // only those that did.
                if (smallest < 0) smallest = value;
                largest = value;
            }
            // Without a positive first value there is nothing to divide by; the -1 makes Verdict
            // print a dash.
            const double ratio = smallest > 0 ? largest / smallest : -1;
            std::printf(" %8.2fx %5.1fx  %s\n", ratio, kFlatGoal, Verdict(ratio, kFlatGoal));
        }
    }
}

// Registering into the generated SYSTEM hives, whole program runs taking turns on fresh copies (all
// hives in every round), and
// the hive goals: every size within kFlatGoal of the smallest time, and at 44 MB at most a fifth of
// reged's time.
void PrintPeerTable(const CollectingReporter& results) {
    constexpr double kRegedGoal = 0.2;
    std::printf("Registering into generated SYSTEM hives (ms per program run, median; ratio = ours / theirs)\n");
    std::printf("  %-12s %8s %10s %8s %7s %13s %7s\n", "hive", "MB", "regscript", "reged", "ratio", "hivexregedit", "ratio");
    double fastest = -1;
    double slowest = -1;
    double atMain = -1;
    for (const char* shape : {"4MB", "44MB", "200MB", "real-shaped"}) {
        const auto counter = [&](const char* name) { return results.Counter("hive/peers", std::string(shape) + "_" + name); };
        const double ours = counter("regscript_ms");
        std::printf("  %-12s %8.1f %10.1f %8.1f %6.2fx %13.1f %6.2fx\n", shape, counter("MB"), ours, counter("reged_ms"),
                    counter("ratio_to_reged"), counter("hivexregedit_ms"), counter("ratio_to_hivexregedit"));
        if (ours > 0) {
            fastest = fastest < 0 ? ours : std::min(fastest, ours);
            slowest = std::max(slowest, ours);
        }
        if (std::string(shape) == "44MB") atMain = counter("ratio_to_reged");
    }
    const double spread = fastest > 0 ? slowest / fastest : -1;
    std::printf("  goal: every size within %.1fx of the smallest time: %.2fx  %s\n", kFlatGoal, spread, Verdict(spread, kFlatGoal));
    std::printf("  goal: at 44 MB at most %.2fx of reged's time: %.2fx  %s\n", kRegedGoal, atMain, Verdict(atMain, kRegedGoal));
    std::printf("  (a commit flushes five or six times; one 4 KiB write with its flush takes %.2f ms here)\n",
                results.Fastest("hive/write_and_flush"));
}

void PrintAllocationTable(const std::vector<bench::AllocationRow>& rows) {
    std::printf("Allocations (blocks obtained by one run; host = the host registry's and loader's own storage)\n");
    std::printf("  %-54s %6s %5s %6s  %-4s %s\n", "case", "engine", "task", "host", "", "expected");
    for (const bench::AllocationRow& row : rows) {
        std::printf("  %-54s %6llu %5llu %6llu  %-4s %s%s%s\n", row.what.c_str(), row.engineHeap, row.taskBlocks,
                    row.hostHeap, row.ok ? "ok" : "NOT", row.expectation.c_str(), row.note.empty() ? "" : "; ",
                    row.note.c_str());
    }
}

void PrintRegistrationTable(const CollectingReporter& results, const std::vector<std::string>& libraries) {
    std::printf("One registration end to end (microseconds per call; engine = total - registry - other platform)\n");
    std::printf("  %-29s %-11s %9s %9s %9s %9s %8s\n", "library", "export", "total", "registry", "platform",
                "engine", "engine %");
    for (const std::string& library : libraries) {
        const std::string name = "registration/" + library;
        for (const char* call : {"register", "unregister"}) {
            const std::string prefix = call;
            const double total = results.Counter(name, prefix + "_us");
            if (total < 0) continue;
            const double engine = results.Counter(name, prefix + "_engine_us");
            std::printf("  %-29s %-11s %9.2f %9.2f %9.2f %9.2f %7.0f%%\n", library.c_str(),
                        prefix == "register" ? "Register" : "Unregister", total,
                        results.Counter(name, prefix + "_registry_us"), results.Counter(name, prefix + "_platform_us"),
                        engine, total > 0 ? 100 * engine / total : 0);
        }
    }
    for (const char* call : {"register", "unregister"}) {
        const std::string prefix = call;
        const double cost = results.Counter("registration/contained_dll", prefix + "_containment_us");
        if (cost < 0 && results.Counter("registration/contained_dll", prefix + "_us") < 0) continue;
        std::printf("  containment's cost (%s, against %.0f us loaded and run in the same small process): %.0f us; "
                    "goal at most 2000 us\n",
                    call, results.Counter("registration/contained_dll", prefix + "_loaded_us"), cost);
    }
}

void PrintMemoryTable(const std::vector<bench::MemoryRow>& rows) {
    std::printf("Host registry storage (bytes in use per key and per value, block headers included)\n");
    std::printf("  %-9s %9s %10s %10s\n", "shape", "keys", "per key", "per value");
    for (const bench::MemoryRow& row : rows) {
        std::printf("  %-9s %9zu %10.1f", row.shape.c_str(), row.keys, row.bytesPerKey);
        // A negative size per value means that values were not measured for this tree, so a dash
        // is printed.
        if (row.bytesPerValue < 0) {
            std::printf(" %10s\n", "-");
        } else {
            std::printf(" %10.1f\n", row.bytesPerValue);
        }
    }
}

}  // namespace

// Sets up the heap, registers the cases, runs them, makes the two untimed reports and only then
// prints all tables to stdout. Progress lines go to stderr, so the tables can be redirected on
// their own.
int main(int argc, char** argv) {
    // Every block comes from the heap and freed memory stays there, so that a timed run reuses pages
    // that an earlier one touched: the copy writes into a buffer made once, and the expansion, which
    // allocates its text anew each time, should not be charged for the system's zeroing of fresh pages.
    mallopt(M_MMAP_MAX, 0);
    // 1 << 30 is 1 GiB: free memory at the top of the heap goes back to the system only beyond
    // that amount.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left over is a mistake and
    // ends the program before a long run starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RegisterTokenExpansionBenchmarks();
    bench::RegisterWalkBenchmarks();
    // Registration has to come before RunSpecifiedBenchmarks. The hive cases need no call here, as
    // their BENCHMARK macros register them during static initialization.
    const std::vector<std::string> libraries = bench::RegisterRegistrationBenchmarks();

    CollectingReporter results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    // Both reports run after the timed cases, so their work and their registry resets cannot
    // disturb a measurement.
    const std::vector<bench::AllocationRow> allocations = bench::RunAllocationReport();
    const std::vector<bench::MemoryRow> memory = bench::RunRegistryMemoryReport();

    bench::PrintTokenExpansionTable(
        [&results](const std::string& run, const std::string& counter) { return results.Counter(run, counter); });
    std::printf("\n");
    PrintSizeTable(results, "The walk, register then unregister (ns per key entry)", "walk/",
                   {"register_ns", "unregister_ns"});
    std::printf("\n");
    PrintSizeTable(results, "DeleteChildTree (ns per key)", "delete_tree/", {"delete_ns"});
    std::printf("\n");
    PrintRegistrationTable(results, libraries);
    std::printf("\n");
    PrintAllocationTable(allocations);
    std::printf("\n");
    PrintMemoryTable(memory);
    std::printf("\n");
    PrintPeerTable(results);
    // Only a benchmark that reported an error gives status 1. A missed goal or a "NOT" in the
    // allocation table shows in the output alone.
    return results.failed ? 1 : 0;
}
