// The Windows DLL run through the image loader beside the host library: loading (attach), registering
// and unloading (detach), and one registration through each while loaded.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/host/host_control.h"
#include "image_loader/image_loader.h"

namespace bench {
namespace {

using Export = platform::HRESULT (*)();

// The environment variable wins whenever it is set; the build tree's DLL is used only when getenv
// returns null.
std::string DllPath() {
    const char* fromEnvironment = std::getenv("VORLEN_WIN64_DLL");
    if (fromEnvironment != nullptr) return fromEnvironment;
    return std::string(VORLEN_SOURCE_DIR) + "/build/win64/module/VorlenEventLogMessages.dll";
}

// On failure the benchmark is already marked as skipped when null comes back, so a caller only has
// to stop. The caller owns the image.
std::unique_ptr<image_loader::LoadedImage> LoadDll(benchmark::State& state) {
    image_loader::LoadError error;
    auto image = image_loader::LoadedImage::Load(DllPath(), {}, error);
    if (image == nullptr) state.SkipWithError(("cannot load the DLL: " + error.message).c_str());
    return image;
}

// Success needs two things: the call itself completed, and the export returned S_OK. False means
// the state already carries the error, and the caller must leave its loop.
bool Register(image_loader::LoadedImage& image, benchmark::State& state) {
    platform::HRESULT result = platform::E_FAIL;
    std::string ended;
    if (!image.CallHResultExport("DllRegisterServer", result, ended) || result != platform::S_OK) {
        state.SkipWithError(("DllRegisterServer failed: " + ended).c_str());
        return false;
    }
    return true;
}

// The registry is cleared around the loop, not inside it, so from the second iteration on
// registration starts from what the previous one left.
void BM_DllLoadRegisterUnload(benchmark::State& state) {
    host::ResetRegistry();
    for (auto _ : state) {
        auto image = LoadDll(state);
        if (image == nullptr || !Register(*image, state)) break;
        // Dropping the image inside the loop body puts the unload into the measured time.
        image.reset();
    }
    host::ResetRegistry();
}

void BM_DllRegister(benchmark::State& state) {
    host::ResetRegistry();
    // Loaded before the loop, so the iterations time the export call alone.
    auto image = LoadDll(state);
    if (image == nullptr) return;
    for (auto _ : state) {
        if (!Register(*image, state)) break;
    }
    host::ResetRegistry();
}

// The host library, loaded with dlopen as the registration tool loads it.
void* OpenHostLibrary(benchmark::State& state, Export& registerServer) {
    // RTLD_NOW binds every symbol here, so that cost falls on loading and not on the first call.
    void* library = dlopen(VORLEN_HOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // A failed dlopen and a missing export both end as a null registerServer, which is what
    // callers test.
    registerServer = library != nullptr ? reinterpret_cast<Export>(dlsym(library, "DllRegisterServer")) : nullptr;
    if (registerServer == nullptr) state.SkipWithError("cannot load the host library");
    return library;
}

void BM_HostLibraryLoadRegisterUnload(benchmark::State& state) {
    host::ResetRegistry();
    for (auto _ : state) {
        // Looked up again each time round, because a pointer from before dlclose must not be
        // called.
        Export registerServer = nullptr;
        void* library = OpenHostLibrary(state, registerServer);
        if (registerServer == nullptr || registerServer() != platform::S_OK) break;
        dlclose(library);
    }
    host::ResetRegistry();
}

void BM_HostLibraryRegister(benchmark::State& state) {
    host::ResetRegistry();
    Export registerServer = nullptr;
    void* library = OpenHostLibrary(state, registerServer);
    for (auto _ : state) {
        if (registerServer == nullptr || registerServer() != platform::S_OK) break;
    }
    // Closed after the loop, since registerServer points into the library.
    if (library != nullptr) dlclose(library);
    host::ResetRegistry();
}

}  // namespace

BENCHMARK(BM_DllLoadRegisterUnload)->Name("dll/load_register_unload")->Repetitions(3);
BENCHMARK(BM_HostLibraryLoadRegisterUnload)->Name("host_library/load_register_unload")->Repetitions(3);
BENCHMARK(BM_DllRegister)->Name("dll/register")->Repetitions(3);
BENCHMARK(BM_HostLibraryRegister)->Name("host_library/register")->Repetitions(3);

}  // namespace bench
