// Times the win64 DLL's registration as the tool makes it, in a process as small as the tool's when it
// forks: each call in a contained child (fork, containment, registry calls over the channel), and
// each call loaded, run and unloaded in this process. Prints one "name microseconds" line per figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_loader/image_loader.h"
#include "platform/host/host_control.h"
#include "tools/regscript/image_execution.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Contained(const std::string& path, bool registerMode) {
    std::string error;
    const auto child = regscript::ForkImageExport(path, host::Utf16FromUtf8(path), registerMode, error);
    return child != nullptr && child->Run({}).result == platform::S_OK;
}

bool InProcess(const std::string& path, bool registerMode) {
    image_loader::LoadError failure;
    const auto image = image_loader::LoadedImage::Load(path, {}, failure);
    platform::HRESULT result = platform::E_FAIL;
    std::string ended;
    return image != nullptr &&
           image->CallHResultExport(registerMode ? "DllRegisterServer" : "DllUnregisterServer", result, ended) &&
           result == platform::S_OK;
}

// Microseconds per call of `call`, register and unregister taken in turn.
bool Time(bool (*call)(const std::string&, bool), const std::string& path, int count, double& registerUs,
          double& unregisterUs) {
    Clock::duration registering{};
    Clock::duration unregistering{};
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!call(path, true)) return false;
        const auto middle = Clock::now();
        if (!call(path, false)) return false;
        registering += middle - start;
        unregistering += Clock::now() - middle;
    }
    registerUs = std::chrono::duration<double, std::micro>(registering).count() / count;
    unregisterUs = std::chrono::duration<double, std::micro>(unregistering).count() / count;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vorlen_contained_call DLL COUNT\n");
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    double containedRegister = 0, containedUnregister = 0, loadedRegister = 0, loadedUnregister = 0;
    if (!Time(InProcess, path, count, loadedRegister, loadedUnregister) ||
        !Time(Contained, path, count, containedRegister, containedUnregister)) {
        std::fprintf(stderr, "a registration of %s failed\n", path.c_str());
        return 1;
    }
    std::printf("loaded_register %.2f\nloaded_unregister %.2f\ncontained_register %.2f\ncontained_unregister %.2f\n",
                loadedRegister, loadedUnregister, containedRegister, containedUnregister);
    return 0;
}
