// One registration end to end: DllRegisterServer and DllUnregisterServer of a loaded library (the
// host library, and the win64 DLL run by the image loader: loaded once, loaded for each call, and
// contained in a child for each call as the tool runs it, whose registry calls are not split) against
// the host registry, each split into
// the time spent in registry functions, in the other platform
// functions (the module's own path, its file as data, its resource, text conversion, task allocator)
// and in the engine and module code, which is the rest.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cases.h"
#include "bench/platform_call_timer.h"
#include "platform/host/host_control.h"
#include "image_loader/image_loader.h"
#include "platform/win_api.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Export = platform::HRESULT (*)();

// A loaded library's two exports; `owner` keeps it loaded.
struct LoadedLibrary {
    std::shared_ptr<void> owner;
    std::function<platform::HRESULT()> registerServer;
    std::function<platform::HRESULT()> unregisterServer;
};

// A library whose exports are timed, and how it is loaded: false and a reason when it cannot be.
struct RegistrationTarget {
    std::string name;
    std::function<bool(LoadedLibrary&, std::string&)> load;
};

// The host library, loaded with dlopen as the registration tool loads it.
bool LoadHostLibrary(LoadedLibrary& loaded, std::string& error) {
    void* library = dlopen(VORLEN_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const auto registerServer = library == nullptr ? nullptr : reinterpret_cast<Export>(dlsym(library, "DllRegisterServer"));
    const auto unregisterServer = library == nullptr ? nullptr : reinterpret_cast<Export>(dlsym(library, "DllUnregisterServer"));
    if (registerServer == nullptr || unregisterServer == nullptr) {
        if (library != nullptr) dlclose(library);
        error = std::string("cannot load the exports of ") + VORLEN_HOST_LIBRARY;
        return false;
    }
    loaded = {std::shared_ptr<void>(library, [](void* opened) { dlclose(opened); }), registerServer, unregisterServer};
    return true;
}

std::string Win64DllPath() {
    const char* fromEnvironment = std::getenv("VORLEN_WIN64_DLL");
    return fromEnvironment != nullptr ? fromEnvironment
                                      : std::string(VORLEN_SOURCE_DIR) + "/build/win64/module/VorlenEventLogMessages.dll";
}

// The win64 DLL, mapped and run by the image loader: its own code registers.
bool LoadExecutedDll(LoadedLibrary& loaded, std::string& error) {
    const std::string path = Win64DllPath();
    image_loader::LoadError failure;
    std::shared_ptr<image_loader::LoadedImage> image = image_loader::LoadedImage::Load(path, {}, failure);
    if (image == nullptr) {
        error = "cannot load " + path + ": " + failure.message;
        return false;
    }
    auto call = [image](const char* name) {
        platform::HRESULT result = platform::E_FAIL;
        std::string ended;
        return image->CallHResultExport(name, result, ended) ? result : platform::E_FAIL;
    };
    loaded = {image, [call] { return call("DllRegisterServer"); }, [call] { return call("DllUnregisterServer"); }};
    return true;
}

// One call of the win64 DLL's export as a registration makes it, in this process: the image read,
// mapped and started, the export called, the image unloaded.
platform::HRESULT LoadCallUnload(const std::string& path, const char* name) {
    image_loader::LoadError failure;
    const auto image = image_loader::LoadedImage::Load(path, {}, failure);
    platform::HRESULT result = platform::E_FAIL;
    std::string ended;
    return image != nullptr && image->CallHResultExport(name, result, ended) ? result : platform::E_FAIL;
}

bool LoadExecutedEachCall(LoadedLibrary& loaded, std::string&) {
    const std::string path = Win64DllPath();
    loaded = {nullptr, [path] { return LoadCallUnload(path, "DllRegisterServer"); },
              [path] { return LoadCallUnload(path, "DllUnregisterServer"); }};
    return true;
}

// The executed DLL's cases run only where the win64 build made the DLL.
std::vector<RegistrationTarget> Targets() {
    std::vector<RegistrationTarget> targets{{"host_library", LoadHostLibrary}};
    if (std::filesystem::exists(Win64DllPath())) {
        targets.push_back({"executed_dll", LoadExecutedDll});
        targets.push_back({"executed_dll_loaded_each_call", LoadExecutedEachCall});
    }
    return targets;
}

struct Split {
    double total = 0;
    PlatformTime platform;
};

// Runs `call` once inside a timing window; false when it did not return S_OK.
bool Timed(const std::function<platform::HRESULT()>& call, Split& split) {
    const PlatformTimingWindow window;
    const Clock::time_point start = Clock::now();
    const platform::HRESULT result = call();
    const Clock::time_point end = Clock::now();
    const PlatformTime platform = window.Take();
    split.total += std::chrono::duration<double>(end - start).count();
    split.platform.registrySeconds += platform.registrySeconds;
    split.platform.otherSeconds += platform.otherSeconds;
    return result == platform::S_OK;
}

void SetCounters(benchmark::State& state, const std::string& prefix, const Split& split) {
    const double perCall = 1e6 / static_cast<double>(state.iterations());
    state.counters[prefix + "_us"] = split.total * perCall;
    state.counters[prefix + "_registry_us"] = split.platform.registrySeconds * perCall;
    state.counters[prefix + "_platform_us"] = split.platform.otherSeconds * perCall;
    state.counters[prefix + "_engine_us"] =
        (split.total - split.platform.registrySeconds - split.platform.otherSeconds) * perCall;
}

void Registration(benchmark::State& state, const RegistrationTarget* target) {
    LoadedLibrary library;
    std::string error;
    if (!target->load(library, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host::ResetRegistry();
    Split registered;
    Split unregistered;
    bool ok = true;
    for (auto _ : state) {
        const double before = registered.total + unregistered.total;
        ok = Timed(library.registerServer, registered) && Timed(library.unregisterServer, unregistered);
        if (!ok) break;
        state.SetIterationTime(registered.total + unregistered.total - before);
    }
    library = {};
    if (!ok || host::OpenHandleCount() != 0) {
        state.SkipWithError("a registration failed or left handles open");
        return;
    }
    SetCounters(state, "register", registered);
    SetCounters(state, "unregister", unregistered);
    host::ResetRegistry();
}

// The tool's own path: the registration in a contained child, timed by a small helper process (a fork
// costs in proportion to the forking process, and this one is large), beside the same calls loaded and
// run in the helper itself; the difference is the containment's cost.
void ContainedRegistration(benchmark::State& state) {
    const std::string command = std::string("\"") + CONTAINED_CALL_PATH + "\" \"" + Win64DllPath() + "\" 200";
    std::map<std::string, double> figures;
    for (auto _ : state) {
        FILE* helper = popen(command.c_str(), "r");
        char name[64];
        double value = 0;
        while (helper != nullptr && std::fscanf(helper, "%63s %lf", name, &value) == 2) figures[name] = value;
        if (helper == nullptr || pclose(helper) != 0 || figures.size() != 4) {
            state.SkipWithError("the contained registration helper failed");
            return;
        }
    }
    for (const char* call : {"register", "unregister"}) {
        const std::string prefix = call;
        const double contained = figures["contained_" + prefix];
        state.counters[prefix + "_us"] = contained;
        state.counters[prefix + "_registry_us"] = 0;
        state.counters[prefix + "_platform_us"] = 0;
        state.counters[prefix + "_engine_us"] = contained;
        state.counters[prefix + "_loaded_us"] = figures["loaded_" + prefix];
        state.counters[prefix + "_containment_us"] = contained - figures["loaded_" + prefix];
    }
}

std::vector<RegistrationTarget>& Registered() {
    static std::vector<RegistrationTarget> targets;
    return targets;
}

}  // namespace

std::vector<std::string> RegisterRegistrationBenchmarks() {
    std::vector<std::string> names;
    Registered() = Targets();
    for (const RegistrationTarget& target : Registered()) {
        benchmark::RegisterBenchmark(("registration/" + target.name).c_str(), Registration, &target)
            ->Iterations(2000)
            ->Repetitions(5)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        names.push_back(target.name);
    }
    if (std::filesystem::exists(Win64DllPath())) {
        benchmark::RegisterBenchmark("registration/contained_dll", ContainedRegistration)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        names.push_back("contained_dll");
    }
    return names;
}

}  // namespace bench
