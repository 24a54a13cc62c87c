// One registration end to end: DllRegisterServer and DllUnregisterServer of a loaded library against
// the host registry, each split into the time spent in registry functions, in the other platform
// functions (the module's own path, its file as data, its resource, text conversion, task allocator)
// and in the engine and module code, which is the rest.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_cases.h"
#include "bench/platform_call_timer.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Export = platform::HRESULT (*)();

// A library whose exports are timed. The executed win64 DLL joins the host library here once the host
// can load and run it.
struct RegistrationTarget {
    std::string name;
    std::string path;
};

std::vector<RegistrationTarget> Targets() { return {{"host_library", VORLEN_HOST_LIBRARY}}; }

struct Split {
    double total = 0;
    PlatformTime platform;
};

// Runs `call` once inside a timing window; false when it did not return S_OK.
bool Timed(Export call, Split& split) {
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
    void* library = dlopen(target->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto registerServer = library == nullptr ? nullptr : reinterpret_cast<Export>(dlsym(library, "DllRegisterServer"));
    const auto unregisterServer = library == nullptr ? nullptr : reinterpret_cast<Export>(dlsym(library, "DllUnregisterServer"));
    if (registerServer == nullptr || unregisterServer == nullptr) {
        state.SkipWithError(("cannot load the exports of " + target->path).c_str());
        if (library != nullptr) dlclose(library);
        return;
    }
    host::ResetRegistry();
    Split registered;
    Split unregistered;
    bool ok = true;
    for (auto _ : state) {
        const double before = registered.total + unregistered.total;
        ok = Timed(registerServer, registered) && Timed(unregisterServer, unregistered);
        if (!ok) break;
        state.SetIterationTime(registered.total + unregistered.total - before);
    }
    dlclose(library);
    if (!ok || host::OpenHandleCount() != 0) {
        state.SkipWithError("a registration failed or left handles open");
        return;
    }
    SetCounters(state, "register", registered);
    SetCounters(state, "unregister", unregistered);
    host::ResetRegistry();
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
    return names;
}

}  // namespace bench
