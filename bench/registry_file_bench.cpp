// The registry file's costs: comparing two states of one key with many values, and a whole regscript
// run over a generated registry file, timed, with its peak memory per byte of file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/host_control.h"

extern char** environ;

namespace bench {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

// One key with `values` REG_DWORD values; `changed` gives the one at the middle another number.
std::string OneKeyExport(int values, bool changed) {
    std::string text = std::string(kHeader) + "[HKEY_CURRENT_USER\\Wide]\n";
    char line[64];
    for (int i = 0; i < values; ++i) {
        std::snprintf(line, sizeof line, "\"Value%d\"=dword:%08x\n", i, changed && i == values / 2 ? 1u : 0u);
        text += line;
    }
    return text + "\n";
}

void BM_DiffOneKey(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    const std::string before = OneKeyExport(values, false);
    const std::string after = OneKeyExport(values, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(host::DiffRegistryText(before, after));
    }
    // The inverted rate of values is seconds per value; counting values in billions makes it nanoseconds.
    state.counters["ns_per_value"] = benchmark::Counter(static_cast<double>(values) * 1e-9,
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// A registry file of about `megabytes` MB in the shape of a services tree: per key a path, a string, a
// number and 20 bytes of binary data.
std::string ServicesFile(std::size_t megabytes) {
    std::string text(kHeader);
    char line[256];
    for (int i = 0; text.size() < megabytes << 20; ++i) {
        std::snprintf(line, sizeof line,
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Service%d\\Parameters]\n"
                      "\"ImagePath\"=\"C:\\\\Windows\\\\System32\\\\drivers\\\\service%d.sys\"\n"
                      "\"Start\"=dword:%08x\n",
                      i, i, i % 5);
        text += line;
        text += "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13\n\n";
    }
    return text;
}

struct ToolRun {
    bool exited = false;
    long peakKilobytes = 0;
};

// Runs `words` through the peak-memory helper, which reports the program's own peak.
ToolRun RunTool(const std::filesystem::path& folder, std::vector<std::string> words) {
    const std::string report = (folder / "peak.txt").string();
    words.insert(words.begin(), {PEAK_RSS_PATH, report});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ToolRun run;
    int status = 0;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        int exitStatus = -1;
        std::ifstream(report) >> run.peakKilobytes >> exitStatus;
        run.exited = exitStatus == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// One run that adds a key to the file (and with --diff, prints the change): read, import, run, compare,
// write back. Each iteration starts from the same file.
void BM_RegistryFileRun(benchmark::State& state) {
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const bool diff = state.range(1) != 0;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vorlen-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = ServicesFile(megabytes);
    const std::string registry = (folder / "registry.txt").string();
    const std::string script = (folder / "script.txt").string();
    std::ofstream(script) << "HKLM { SYSTEM { Added { val V = d '1' } } }\n";
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(registry, std::ios::binary | std::ios::trunc) << file;
        state.ResumeTiming();
        std::vector<std::string> words{REGSCRIPT_PATH, "run", "--registry", registry};
        if (diff) words.push_back("--diff");
        words.push_back(script);
        const ToolRun run = RunTool(folder, words);
        if (!run.exited) state.SkipWithError("regscript failed");
        peak = std::max(peak, run.peakKilobytes);
    }
    std::filesystem::remove_all(folder);
    state.counters["file_bytes"] = static_cast<double>(file.size());
    state.counters["peak_bytes_per_file_byte"] = static_cast<double>(peak) * 1024.0 / static_cast<double>(file.size());
}

BENCHMARK(BM_DiffOneKey)->Name("registry_file/diff_one_key")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryFileRun)
    ->Name("registry_file/run")
    ->ArgNames({"MB", "diff"})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
