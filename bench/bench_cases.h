// The benchmark cases of this binary, registered by bench_main.cpp, and the names the table reads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The counter `counter` of the finished run `run`, or a negative number when it did not run.
using CounterLookup = std::function<double(const std::string& run, const std::string& counter)>;

// Registers pairs/tokens/<text> and pairs/expand/<text>: each a copy and an engine pass timed in turn.
void RegisterTokenExpansionBenchmarks();
// Prints their table: rates, the median ratios with their quartiles, and the goals met or missed.
void PrintTokenExpansionTable(const CounterLookup& counter);

// The sizes of the walk and tree-delete cases.
inline constexpr std::size_t kTreeSizes[] = {1000, 10000, 100000, 1000000};

// Registers walk/<shape>/<entries> and delete_tree/<shape>/<keys>.
void RegisterWalkBenchmarks();

// Registers registration/<library>: its DllRegisterServer and DllUnregisterServer, split into registry,
// other platform and engine time. Returns the libraries, in table order.
std::vector<std::string> RegisterRegistrationBenchmarks();

// One row of the allocation report: what ran, and the blocks it obtained.
struct AllocationRow {
    std::string what;
    std::string expectation;  // what the engine should show, in words
    unsigned long long engineHeap = 0;
    unsigned long long taskBlocks = 0;
    unsigned long long hostHeap = 0;
    bool ok = true;           // the engine's figures match the expectation
    std::string note;
};

// Runs each allocation case once, outside the timed benchmarks.
std::vector<AllocationRow> RunAllocationReport();

// Bytes the host registry holds for a tree of `keys` keys (names of 8 units), and per REG_DWORD value
// named "Count" set on every key of the wide tree (negative where not measured).
struct MemoryRow {
    std::string shape;
    std::size_t keys = 0;
    double bytesPerKey = -1;
    double bytesPerValue = -1;
};

// Builds each tree once, outside the timed benchmarks.
std::vector<MemoryRow> RunRegistryMemoryReport();

}  // namespace bench
