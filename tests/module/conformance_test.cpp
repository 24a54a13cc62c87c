// Tests of RunScriptFromResource when a module or resource step fails without setting a last error.
//
// The executable's own LoadLibraryExW, FindResourceW, LoadResource and MultiByteToWideChar take the
// place of the host library's (it is a shared library); they forward to it unless a row makes one fail.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <bit>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"

namespace {

enum class Step { None, LoadModule, FindResource, LoadResource, Convert };

Step failingStep = Step::None;
std::vector<std::string> stepsCalled;

template <typename Function>
Function HostFunction(const char* symbol) {
    return std::bit_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// Records the step; true when it is to fail with a last error of 0.
bool FailsWithoutError(Step step, const char* name) {
    stepsCalled.emplace_back(name);
    if (failingStep != step) return false;
    platform::SetLastError(0);
    return true;
}

}  // namespace

namespace platform {

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    if (FailsWithoutError(Step::LoadModule, "LoadLibraryExW")) return nullptr;
    static const auto host = HostFunction<HMODULE (*)(LPCWSTR, HANDLE, DWORD)>("_ZN8platform14LoadLibraryExWEPKDsPvj");
    return host(fileName, file, flags);
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    if (FailsWithoutError(Step::FindResource, "FindResourceW")) return nullptr;
    static const auto host =
        HostFunction<HRSRC (*)(HMODULE, LPCWSTR, LPCWSTR)>("_ZN8platform13FindResourceWEPNS_12OpaqueModuleEPKDsS3_");
    return host(module, name, type);
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    if (FailsWithoutError(Step::LoadResource, "LoadResource")) return nullptr;
    static const auto host = HostFunction<HGLOBAL (*)(HMODULE, HRSRC)>(
        "_ZN8platform12LoadResourceEPNS_12OpaqueModuleEPNS_14OpaqueResourceE");
    return host(module, resource);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR buffer,
                        int bufferUnits) {
    if (FailsWithoutError(Step::Convert, "MultiByteToWideChar")) return 0;
    static const auto host =
        HostFunction<int (*)(UINT, DWORD, const char*, int, LPWSTR, int)>("_ZN8platform19MultiByteToWideCharEjjPKciPDsi");
    return host(codePage, flags, bytes, byteCount, buffer, bufferUnits);
}

}  // namespace platform

namespace {

// A step that fails without a last error must not read as success, nor let the later steps run on a
// module, resource or text that is not there.
TEST(RunScriptFromResourceConformance, AStepFailingWithoutALastErrorFailsThereWithEFail) {
    struct Row {
        Step failing;
        std::vector<std::string> steps;  // every step called, the failing one last
    };
    const Row rows[] = {
        {Step::LoadModule, {"LoadLibraryExW", "LoadLibraryExW"}},
        {Step::FindResource, {"LoadLibraryExW", "FindResourceW"}},
        {Step::LoadResource, {"LoadLibraryExW", "FindResourceW", "LoadResource"}},
        {Step::Convert, {"LoadLibraryExW", "FindResourceW", "LoadResource", "MultiByteToWideChar"}},
    };
    const std::u16string fixture = host::Utf16FromUtf8(VORLEN_SCRIPT_FIXTURE);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps.back());
        host::ResetRegistry();
        const std::string before = host::ExportRegistryText();
        stepsCalled.clear();
        failingStep = row.failing;
        CRegObject registrar;
        const platform::HRESULT result =
            registrar.RunScriptFromResource(fixture.c_str(), platform::MAKEINTRESOURCEW(511), u"REGISTRY", true);
        failingStep = Step::None;
        EXPECT_EQ(result, platform::E_FAIL);
        EXPECT_EQ(stepsCalled, row.steps);
        EXPECT_EQ(host::ExportRegistryText(), before) << "the script must not run";
        EXPECT_EQ(host::OpenModuleCount(), 0u);
        EXPECT_EQ(host::OpenHandleCount(), 0u);
    }
}

}  // namespace
