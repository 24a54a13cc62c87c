// Registering into generated SYSTEM hive files of 4, 44 and 200 MB and one shaped like a real
// installation's (two control sets of services, event sources and a device tree, written by libhivex),
// beside opening and reading all of the 44 MB one, and beside two other programs that merge a
// registry-editor file into a hive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "module/registration.h"
#include "platform/host/host_control.h"
#include "stores/hive_mounts.h"
#include "stores/hive_skeleton.h"
#include "tests/support/hivex_file.h"

namespace {

using HiveFile = test_support::HivexFile;
using test_support::HiveNode;
using regscript::HiveValue;

// The generated hives: services, event sources and the device tree's buses set the size. The
// real-shaped hive has the newer format's minor version (hashed subkey lists) and about the size of a
// real installation's SYSTEM hive.
struct HiveShape {
    const char* name;
    int services;
    int eventSources;
    int buses;
    std::uint32_t minorVersion;
};
constexpr HiveShape kShapes[] = {
    {"4MB", 400, 170, 0, 3}, {"44MB", 600, 250, 20, 3}, {"200MB", 600, 250, 103, 3}, {"real-shaped", 600, 250, 3, 6}};
constexpr std::size_t kMainShape = 1;  // the 44 MB hive: the in-process cases and the goal against reged
constexpr int kDevicesPerBus = 125;
constexpr int kInstancesPerDevice = 13;
constexpr char16_t kWindowsPath[] = u"C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll";

std::u16string Name(const char16_t* stem, int number) {
    return stem + host::Utf16FromUtf8(std::to_string(number));
}

HiveValue Text(const char16_t* name, std::uint32_t type, std::u16string_view text) {
    HiveValue value{name, type, {}};
    for (const char16_t unit : text) {
        value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

HiveValue Dword(const char16_t* name, std::uint32_t number) {
    return {name, 4, {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8), 0, 0}};
}

// The generated hive, removed when the process ends.
struct Generated {
    Generated() = default;
    Generated(const Generated&) = delete;
    Generated& operator=(const Generated&) = delete;
    ~Generated() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove(path, ignored);
    }
    std::string path;
    std::size_t keys = 0;
    std::size_t bytes = 0;
    bool ok = false;
};

class HiveWriter {
public:
    explicit HiveWriter(HiveFile& hive) : hive(hive) {}
    HiveNode Add(HiveNode parent, const std::u16string& name, const std::vector<HiveValue>& values = {}) {
        HiveNode node = 0;
        ok = ok && hive.AddChild(parent, name, node, error) && (values.empty() || hive.SetValues(node, values, error));
        ++keys;
        return node;
    }
    HiveFile& hive;
    std::string error;
    std::size_t keys = 0;
    bool ok = true;
};

// One control set: services, event sources and a device tree of three keys per instance.
void AddControlSet(HiveWriter& writer, HiveNode set, const HiveShape& shape) {
    const HiveNode services = writer.Add(set, u"Services");
    HiveNode eventLog = 0;
    for (int i = 0; i < shape.services; ++i) {
        const std::u16string name = Name(u"Service", i);
        const HiveNode service = writer.Add(
            services, name,
            {Dword(u"Type", 16), Dword(u"Start", 3), Dword(u"ErrorControl", 1),
             Text(u"ImagePath", 2, u"%SystemRoot%\\System32\\drivers\\" + name + u".sys"),
             Text(u"DisplayName", 1, u"The " + name + u" service")});
        writer.Add(service, u"Parameters", {Dword(u"Level", 0)});
        if (i == shape.services / 2) eventLog = writer.Add(services, u"EventLog");
    }
    const HiveNode system = writer.Add(eventLog, u"System", {Dword(u"MaxSize", 20971520)});
    for (int i = 0; i < shape.eventSources; ++i) {
        writer.Add(system, Name(u"Source", i),
                   {Text(u"EventMessageFile", 2, u"%SystemRoot%\\System32\\" + Name(u"source", i) + u".dll"),
                    Dword(u"TypesSupported", 7)});
    }
    const HiveNode enumeration = writer.Add(set, u"Enum");
    for (int bus = 0; bus < shape.buses && writer.ok; ++bus) {
        const HiveNode busKey = writer.Add(enumeration, Name(u"BUS", bus));
        for (int device = 0; device < kDevicesPerBus; ++device) {
            const HiveNode deviceKey = writer.Add(busKey, Name(u"VEN_1234&DEV_", device));
            for (int instance = 0; instance < kInstancesPerDevice; ++instance) {
                const HiveNode instanceKey =
                    writer.Add(deviceKey, Name(u"", instance), {Dword(u"ConfigFlags", 0),
                                                                Text(u"Driver", 1, Name(u"{4d36e97d}\\", instance))});
                writer.Add(instanceKey, u"Device Parameters");
                writer.Add(instanceKey, u"Properties");
            }
        }
    }
}

bool Generate(const HiveShape& shape, Generated& result) {
    result.path = (std::filesystem::temp_directory_path() /
                   ("vorlen-bench-SYSTEM-" + std::string(shape.name) + "-" + std::to_string(::getpid()))).string();
    std::string error;
    std::string skeleton;
    if (!regscript::SystemHiveBytes(u"SYSTEM", 0, skeleton, error)) return false;
    // The minor version, the checksum made right again.
    for (int i = 0; i < 4; ++i) skeleton[0x18 + i] = static_cast<char>(shape.minorVersion >> (8 * i));
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) {
        for (int i = 0; i < 4; ++i) sum ^= static_cast<std::uint32_t>(static_cast<unsigned char>(skeleton[at + i])) << (8 * i);
    }
    for (int i = 0; i < 4; ++i) skeleton[0x1FC + i] = static_cast<char>(sum >> (8 * i));
    std::ofstream(result.path, std::ios::binary) << skeleton;
    HiveFile hive;
    if (!hive.Open(result.path, error)) return false;
    HiveWriter writer(hive);
    std::vector<test_support::HiveChild> children;
    if (!hive.Children(hive.Root(), children, error)) return false;
    for (const auto& child : children) {
        if (child.name == u"ControlSet001") {
            // The skeleton's Services key makes way for the generated one.
            std::vector<test_support::HiveChild> below;
            if (!hive.Children(child.node, below, error) || below.empty() || !hive.DeleteKey(below[0].node, error)) {
                return false;
            }
            AddControlSet(writer, child.node, shape);
        }
    }
    AddControlSet(writer, writer.Add(hive.Root(), u"ControlSet002"), shape);
    if (!writer.ok || !hive.CommitTo(result.path, error)) return false;
    result.keys = writer.keys + 3;  // and the root, Select and ControlSet001
    result.bytes = std::filesystem::file_size(result.path);
    return true;
}

// Generates each hive once per process, when a case first needs it, into the system's temporary folder.
const Generated& SystemHive(std::size_t shape) {
    static Generated generated[std::size(kShapes)];
    if (!generated[shape].ok && generated[shape].path.empty()) generated[shape].ok = Generate(kShapes[shape], generated[shape]);
    return generated[shape];
}

const Generated& LargeSystemHive() { return SystemHive(kMainShape); }

// A fresh copy of `hive` at `work`, flushed to disk so that the timed run does not pay for writing the
// copy back, and without logs beside it. The whole file system is flushed too: the previous copy's
// removal leaves the journal a transaction freeing its blocks, which the timed run's first flush would
// otherwise commit (on the 200 MB hive, about a quarter of the run).
bool FreshCopy(const std::string& hive, const std::string& work) {
    std::error_code ignored;
    for (const char* log : {".LOG1", ".LOG2"}) std::filesystem::remove(work + log, ignored);
    std::filesystem::copy_file(hive, work, std::filesystem::copy_options::overwrite_existing, ignored);
    const int fd = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return !ignored && flushed;
}

void RemoveWork(const std::string& work) {
    std::error_code ignored;
    for (const char* suffix : {"", ".LOG1", ".LOG2"}) std::filesystem::remove(work + suffix, ignored);
}

std::string RegistrationScript() {
    std::ifstream in(std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void CountersOf(benchmark::State& state, const Generated& hive) {
    state.counters["hive_MB"] = static_cast<double>(hive.bytes) / 1e6;
    state.counters["hive_keys"] = static_cast<double>(hive.keys);
}

// What `regscript register --hive` does with the hive: lock and open it, bring in what the registration
// reaches, work out the changes and, unless state.range(0) is 0 (a dry run), commit them in place
// through a log, flushes counted.
void BM_HiveRegister(benchmark::State& state) {
    const bool commit = state.range(0) != 0;
    const Generated& hive = LargeSystemHive();
    if (!hive.ok) {
        state.SkipWithError("the hive could not be generated");
        return;
    }
    const std::string work = hive.path + ".work";
    const std::u16string script = host::Utf16FromUtf8(RegistrationScript());
    std::size_t keysRead = 0;
    std::size_t binsRead = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!FreshCopy(hive.path, work)) {
            state.SkipWithError("the hive could not be copied");
            break;
        }
        host::ResetRegistry();
        state.ResumeTiming();
        std::string error;
        regscript::HiveMounts mounts;
        bool ok = mounts.Open({"HKEY_LOCAL_MACHINE\\SYSTEM=" + work}, std::chrono::seconds(1), error) &&
                  mounts.Mount(error);
        CRegObject registrar;
        ok = ok && platform::Succeeded(AddRegistrationSubstitutions(registrar, kWindowsPath)) &&
             platform::Succeeded(registrar.RunScriptText(script.c_str(), true));
        keysRead = mounts.KeysBroughtIn();
        ok = ok && mounts.Unmount(error) && (!commit || (mounts.Stage(error) && mounts.Publish(error)));
        binsRead = mounts.BinsRead();
        if (!ok) {
            state.SkipWithError(error.empty() ? "the registration failed" : error.c_str());
            break;
        }
    }
    RemoveWork(work);
    CountersOf(state, hive);
    state.counters["keys_read"] = static_cast<double>(keysRead);
    // Bins read by the whole run, its changes read back and committed included.
    state.counters["bins_read"] = static_cast<double>(binsRead);
}

// Opening alone through libhivex, which reads and checks the whole file: what the peers pay at least.
void BM_HiveOpen(benchmark::State& state) {
    const Generated& hive = LargeSystemHive();
    if (!hive.ok) {
        state.SkipWithError("the hive could not be generated");
        return;
    }
    for (auto _ : state) {
        HiveFile file;
        std::string error;
        if (!file.Open(hive.path, error)) state.SkipWithError(error.c_str());
    }
    CountersOf(state, hive);
}

// Every key and value read through libhivex: the least that bringing in the whole hive would cost.
void BM_HiveReadAll(benchmark::State& state) {
    const Generated& hive = LargeSystemHive();
    if (!hive.ok) {
        state.SkipWithError("the hive could not be generated");
        return;
    }
    std::size_t keys = 0;
    for (auto _ : state) {
        HiveFile file;
        std::string error;
        if (!file.Open(hive.path, error)) state.SkipWithError(error.c_str());
        std::vector<HiveNode> pending{file.Root()};
        std::vector<test_support::HiveChild> children;
        std::vector<HiveValue> values;
        keys = 0;
        while (!pending.empty()) {
            const HiveNode node = pending.back();
            pending.pop_back();
            ++keys;
            if (!file.Children(node, children, error) || !file.Values(node, values, error)) break;
            for (const auto& child : children) pending.push_back(child.node);
            benchmark::DoNotOptimize(values.data());
        }
    }
    CountersOf(state, hive);
    state.counters["keys_read"] = static_cast<double>(keys);
}

// One program run over a fresh copy of the hive: its arguments, with "{hive}" standing for the copy.
struct Tool {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<int> success;  // exit statuses that mean success: reged gives 2 when it changed a hive
};

// Runs the tool with standard input, output and error on /dev/null; the seconds until it exits, or a
// negative number when it could not be started or failed.
double TimedRun(const Tool& tool) {
    std::vector<char*> argv;
    for (const std::string& argument : tool.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int descriptor : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool succeeded = WIFEXITED(status) && std::count(tool.success.begin(), tool.success.end(), WEXITSTATUS(status)) != 0;
    return succeeded ? seconds : -1;
}

// Whether the hive at `path` holds the registered source key with its four values.
bool HoldsSourceKey(const std::string& path) {
    HiveFile file;
    std::string error;
    if (!file.Open(path, error)) return false;
    HiveNode node = file.Root();
    std::vector<test_support::HiveChild> children;
    for (const char16_t* name : {u"ControlSet001", u"Services", u"EventLog", u"System", u"Vorlen Network Service"}) {
        if (!file.Children(node, children, error)) return false;
        const auto found = std::find_if(children.begin(), children.end(), [&](const auto& child) { return child.name == name; });
        if (found == children.end()) return false;
        node = found->node;
    }
    std::vector<HiveValue> values;
    return file.Values(node, values, error) && values.size() == 4;
}

double Median(std::vector<double> numbers) {
    std::sort(numbers.begin(), numbers.end());
    const std::size_t middle = numbers.size() / 2;
    return numbers.size() % 2 != 0 ? numbers[middle] : (numbers[middle - 1] + numbers[middle]) / 2;
}

// The registration as a registry-editor file for the other programs: the source key the script makes,
// in the control set that CurrentControlSet names in the generated hive.
constexpr char kRegistrationFile[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\EventLog\\System\\Vorlen Network Service]\r\n"
    "\"CategoryCount\"=dword:00000004\r\n"
    "\"CategoryMessageFile\"=\"C:\\\\Program Files\\\\Vorlen\\\\VorlenEventLogMessages.dll\"\r\n"
    "\"EventMessageFile\"=\"C:\\\\Program Files\\\\Vorlen\\\\VorlenEventLogMessages.dll\"\r\n"
    "\"TypesSupported\"=dword:00000007\r\n";

// The registration into each generated hive by `regscript run` and by two other programs that merge a
// registry-editor file into a hive (chntpw's reged, libwin-hivex-perl's hivexregedit), each a whole
// program run from a fresh, flushed copy of the hive. Every round runs every hive with every program,
// the programs' order turning from round to round, so that a machine that slows down for a while slows
// all alike. Every run's result is read back: a program that did not make the source key with its
// four values failed, and is not timed. Per hive: our time per run (its flushes counted; reged does not
// flush) and its ratio to each other program's, the median of the rounds' ratios.
void BM_HivePeers(benchmark::State& state) {
    for (std::size_t shape = 0; shape < std::size(kShapes); ++shape) {
        if (!SystemHive(shape).ok) {
            state.SkipWithError("a hive could not be generated");
            return;
        }
    }
    const std::string registryFile = SystemHive(0).path + ".reg";
    std::ofstream(registryFile, std::ios::binary) << kRegistrationFile;
    const std::string prefix = "HKEY_LOCAL_MACHINE\\SYSTEM";
    const auto toolsFor = [&](const std::string& work) {
        return std::vector<Tool>{
            {"regscript", {REGSCRIPT_PATH, "run", "--hive", prefix + "=" + work, "--define",
                           "MODULE_RAW=C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll",
                           std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt"},
             {0}},
            {"reged", {"reged", "-I", "-C", work, prefix, registryFile}, {0, 2}},
            {"hivexregedit", {"hivexregedit", "--merge", work, "--prefix", prefix, registryFile}, {0}},
        };
    };
    constexpr int kRounds = 7;
    constexpr std::size_t kTools = 3;
    // [shape][tool]: the rounds' times and ratios.
    std::vector<std::vector<std::vector<double>>> seconds(std::size(kShapes), std::vector<std::vector<double>>(kTools));
    std::vector<std::vector<std::vector<double>>> ratios = seconds;
    std::vector<const char*> names;
    std::string failed;
    for (auto _ : state) {
        for (int round = 0; round < kRounds && failed.empty(); ++round) {
            for (std::size_t shape = 0; shape < std::size(kShapes) && failed.empty(); ++shape) {
                const std::string work = SystemHive(shape).path + ".peer";
                const std::vector<Tool> tools = toolsFor(work);
                std::vector<double> times(kTools);
                for (std::size_t turn = 0; turn < kTools && failed.empty(); ++turn) {
                    const std::size_t which = (turn + static_cast<std::size_t>(round)) % kTools;
                    if (!FreshCopy(SystemHive(shape).path, work)) {
                        failed = "the hive could not be copied";
                        break;
                    }
                    times[which] = TimedRun(tools[which]);
                    if (times[which] < 0) {
                        failed = std::string(tools[which].name) + " failed or is not installed";
                    } else if (!HoldsSourceKey(work)) {
                        failed = std::string(tools[which].name) + " did not make the source key with its four values in the " +
                                 kShapes[shape].name + " hive";
                    }
                }
                RemoveWork(work);
                for (std::size_t i = 0; i < kTools && failed.empty(); ++i) {
                    seconds[shape][i].push_back(times[i]);
                    ratios[shape][i].push_back(times[0] / times[i]);
                }
                if (names.empty()) {
                    for (const Tool& tool : tools) names.push_back(tool.name);
                }
            }
        }
    }
    std::filesystem::remove(registryFile);
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    for (std::size_t shape = 0; shape < std::size(kShapes); ++shape) {
        const std::string stem = std::string(kShapes[shape].name) + "_";
        state.counters[stem + "MB"] = static_cast<double>(SystemHive(shape).bytes) / 1e6;
        for (std::size_t i = 0; i < kTools; ++i) {
            state.counters[stem + names[i] + "_ms"] = 1e3 * Median(seconds[shape][i]);
            if (i != 0) state.counters[stem + "ratio_to_" + names[i]] = Median(ratios[shape][i]);
        }
    }
}

// The floor of any commit on this machine: one 4 KiB write and its flush, in the folder the hives are in.
void BM_HiveFlush(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / ("vorlen-bench-flush-" + std::to_string(::getpid()))).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> page(4096, 'x');
    bool ok = fd >= 0;
    for (auto _ : state) {
        ok = ok && ::pwrite(fd, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size()) && ::fdatasync(fd) == 0;
    }
    if (fd >= 0) ::close(fd);
    std::filesystem::remove(path);
    if (!ok) state.SkipWithError("cannot write and flush a file");
}

BENCHMARK(BM_HiveFlush)->Name("hive/write_and_flush")->Iterations(50)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveRegister)->Name("hive/register")->Arg(1)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveRegister)->Name("hive/register_dry_run")->Arg(0)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveOpen)->Name("hive/open")->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveReadAll)->Name("hive/read_all")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_HivePeers)->Name("hive/peers")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
