// Registering into a SYSTEM hive file of a real installation's size (generated: two control sets of about
// 100,000 keys each, 43 MB as libhivex writes them), beside opening it and beside reading all of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "module/registration.h"
#include "platform/host/host_control.h"
#include "tools/regscript/hive_file.h"
#include "tools/regscript/hive_mounts.h"
#include "tools/regscript/hive_skeleton.h"

namespace {

using regscript::HiveFile;
using regscript::HiveNode;
using regscript::HiveValue;

constexpr int kBuses = 20;
constexpr int kDevicesPerBus = 125;
constexpr int kInstancesPerDevice = 13;
constexpr int kServices = 600;
constexpr int kEventSources = 250;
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
void AddControlSet(HiveWriter& writer, HiveNode set) {
    const HiveNode services = writer.Add(set, u"Services");
    HiveNode eventLog = 0;
    for (int i = 0; i < kServices; ++i) {
        const std::u16string name = Name(u"Service", i);
        const HiveNode service = writer.Add(
            services, name,
            {Dword(u"Type", 16), Dword(u"Start", 3), Dword(u"ErrorControl", 1),
             Text(u"ImagePath", 2, u"%SystemRoot%\\System32\\drivers\\" + name + u".sys"),
             Text(u"DisplayName", 1, u"The " + name + u" service")});
        writer.Add(service, u"Parameters", {Dword(u"Level", 0)});
        if (i == kServices / 2) eventLog = writer.Add(services, u"EventLog");
    }
    const HiveNode system = writer.Add(eventLog, u"System", {Dword(u"MaxSize", 20971520)});
    for (int i = 0; i < kEventSources; ++i) {
        writer.Add(system, Name(u"Source", i),
                   {Text(u"EventMessageFile", 2, u"%SystemRoot%\\System32\\" + Name(u"source", i) + u".dll"),
                    Dword(u"TypesSupported", 7)});
    }
    const HiveNode enumeration = writer.Add(set, u"Enum");
    for (int bus = 0; bus < kBuses && writer.ok; ++bus) {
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

bool Generate(Generated& result) {
    result.path = (std::filesystem::temp_directory_path() / ("vorlen-bench-SYSTEM-" + std::to_string(::getpid()))).string();
        {
            std::ofstream out(result.path, std::ios::binary);
            out << regscript::EmptyHiveBytes(u"SYSTEM", 0);
        }
    HiveFile hive;
    std::string error;
    if (!hive.Open(result.path, error) || !regscript::AddSystemSkeleton(hive, error)) return false;
    HiveWriter writer(hive);
    std::vector<regscript::HiveChild> children;
    if (!hive.Children(hive.Root(), children, error)) return false;
    for (const auto& child : children) {
        if (child.name == u"ControlSet001") {
            // The skeleton's Services key makes way for the generated one.
            std::vector<regscript::HiveChild> below;
            if (!hive.Children(child.node, below, error) || below.empty() || !hive.DeleteKey(below[0].node, error)) {
                return false;
            }
            AddControlSet(writer, child.node);
        }
    }
    AddControlSet(writer, writer.Add(hive.Root(), u"ControlSet002"));
    if (!writer.ok || !hive.CommitTo(result.path, error)) return false;
    result.keys = writer.keys + 3;  // and the root, Select and ControlSet001
    result.bytes = std::filesystem::file_size(result.path);
    return true;
}

// Generates the hive once per process into the system's temporary folder.
const Generated& LargeSystemHive() {
    static Generated generated;
    static const bool made = (generated.ok = Generate(generated));
    static_cast<void>(made);
    return generated;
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
// reaches, work out the changes and, unless state.range(0) is 0 (a dry run), write them to a new file,
// flush it and rename it over the hive.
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
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(hive.path, work, std::filesystem::copy_options::overwrite_existing);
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
        if (!ok) {
            state.SkipWithError(error.empty() ? "the registration failed" : error.c_str());
            break;
        }
    }
    std::filesystem::remove(work);
    CountersOf(state, hive);
    state.counters["keys_read"] = static_cast<double>(keysRead);
}

// Opening alone: libhivex reads and checks the whole file.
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
        std::vector<regscript::HiveChild> children;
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

BENCHMARK(BM_HiveRegister)->Name("hive/register")->Arg(1)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveRegister)->Name("hive/register_dry_run")->Arg(0)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveOpen)->Name("hive/open")->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiveReadAll)->Name("hive/read_all")->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
