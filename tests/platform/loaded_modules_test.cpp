// Tests of the host module queries: handles by name and address, file paths, the optional entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

using namespace platform;

// Checks what the host reports about loaded modules, taking the target of the /proc/self/exe link
// as an independent source for the executable's path. ModuleOf turns an address into a handle,
// which the tests compare with handles found by name or pass on to the path query. Where an error
// code is checked, the last error is set to 0 beforehand, so the code must come from the call
// under test. The RegistryLibrary tests share one switch that hides or shows RegDeleteKeyExW.
std::u16string ExecutablePath() {
    return host::Utf16FromUtf8(std::filesystem::read_symlink("/proc/self/exe").string());
}

// With the address flag the name parameter carries an address, hence the cast. The reference count
// stays unchanged, so callers have nothing to release.
HMODULE ModuleOf(const void* address) {
    HMODULE module = nullptr;
    EXPECT_EQ(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(address), &module),
              TRUE);
    return module;
}

TEST(GetModuleFileNameW, NamesTheExecutableAndLoadedLibraries) {
    char16_t buffer[4096];
    // A null module stands for the executable. The returned length leaves out the terminator, so
    // it can be used directly to build the string.
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
    EXPECT_EQ(std::u16string(buffer, length), ExecutablePath());

    // The handle found from an address in this program is the executable's.
    static const int inThisProgram = 0;
    const HMODULE self = ModuleOf(&inThisProgram);
    EXPECT_EQ(self, GetModuleHandleW(nullptr));
    ASSERT_EQ(GetModuleFileNameW(self, buffer, 4096), length);
    EXPECT_EQ(std::u16string(buffer, length), ExecutablePath());

    // A function of the platform layer must be found in a module other than the test program, so
    // this relies on the platform being linked as a shared library.
    const HMODULE platformLibrary = ModuleOf(reinterpret_cast<const void*>(&CharNextW));
    EXPECT_NE(platformLibrary, self);
    const DWORD libraryLength = GetModuleFileNameW(platformLibrary, buffer, 4096);
    ASSERT_GT(libraryLength, 0u);
    const std::filesystem::path libraryPath(host::Utf8FromUtf16(std::u16string(buffer, libraryLength)));
    EXPECT_TRUE(libraryPath.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(libraryPath)) << libraryPath;
}

TEST(GetModuleFileNameW, CutsThePathToTheBufferAndReportsIt) {
    const std::u16string path = ExecutablePath();
    const auto size = static_cast<DWORD>(path.size());
    // When the path is cut, the result is the buffer size and not the length of the text kept, so
    // only the last error tells a cut path from a full one.
    struct Case {
        DWORD units;
        DWORD result;
        DWORD error;  // 0: the last error is left alone
    } const cases[] = {
        {size + 1, size, 0},                          // exactly fits with its terminator
        {size, size, ERROR_INSUFFICIENT_BUFFER},      // no room for the terminator: cut
        {5, 5, ERROR_INSUFFICIENT_BUFFER},
        {1, 1, ERROR_INSUFFICIENT_BUFFER},
        {0, 0, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        // The buffer is larger than any size passed and filled with a marker, so a terminator
        // found later must have been written by the call.
        std::u16string buffer(size + 8, u'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.units), c.result) << c.units;
        EXPECT_EQ(GetLastError(), c.error) << c.units;
        // With no room at all there is no terminator to look for, and units - 1 below would wrap
        // around.
        if (c.units == 0) continue;
        // A cut path gives up its last unit to the terminator: with 5 units, 4 characters are kept
        // and the terminator is at index 4.
        const std::size_t kept = c.error == 0 ? size : c.units - 1;
        EXPECT_EQ(buffer.substr(0, kept), path.substr(0, kept));
        EXPECT_EQ(buffer[kept], u'\0');
    }
    EXPECT_EQ(HResultFromWin32(ERROR_INSUFFICIENT_BUFFER), static_cast<HRESULT>(0x8007007Au));
}

TEST(GetModuleFileNameW, RefusesUnknownHandles) {
    char16_t buffer[16];
    int notAModule = 0;
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(GetModuleHandleExW, RefusesOtherFlagsAndAddressesOutsideModules) {
    static const int inThisProgram = 0;
    // Starts as a non-null value, so the null found at the end must have been written by one of
    // the calls.
    HMODULE module = reinterpret_cast<HMODULE>(&module);
    const auto address = reinterpret_cast<LPCWSTR>(&inThisProgram);
    // The address is a good one here, so only the flags can be at fault: neither flag is accepted
    // without the other.
    for (const DWORD flags : {DWORD{0}, GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT}) {
        SetLastError(0);
        EXPECT_EQ(GetModuleHandleExW(flags, address, &module), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A local variable lies on the stack, which belongs to no module, unlike the static above.
    int onTheStack = 0;
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&onTheStack), &module),
              FALSE);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(module, nullptr);
}

class RegistryLibrary : public testing::Test {
protected:
    // The switch outlives a single test, so it is turned back on even when a test stops early.
    void TearDown() override { host::SetRegDeleteKeyExAvailable(true); }
};

TEST_F(RegistryLibrary, IsFoundByNameWithoutRegardToCaseOrExtension) {
    const HMODULE library = GetModuleHandleW(u"Advapi32.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"ADVAPI32"), library);
    EXPECT_EQ(GetModuleHandleW(u"advapi32.DLL"), library);
    // Only the whole ".dll" ending is optional; a shortened one makes it a different name.
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(u"Advapi32.dl"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(RegistryLibrary, OffersRegDeleteKeyExOnlyWhenAvailable) {
    const HMODULE library = GetModuleHandleW(u"Advapi32.dll");
    const FARPROC found = GetProcAddress(library, "RegDeleteKeyExW");
    // The lookup has to return the very function the program links to. Both sides are cast to one
    // pointer type so that they can be compared.
    EXPECT_EQ(reinterpret_cast<void (*)()>(found), reinterpret_cast<void (*)()>(&RegDeleteKeyExW));

    host::SetRegDeleteKeyExAvailable(false);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(library, "RegDeleteKeyExW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Switched back on before the table, so that its failures come from the name or the module and
    // not from the switch.
    host::SetRegDeleteKeyExAvailable(true);

    // The executable is a valid module that lacks the export, so the procedure is missing, while a
    // null handle is reported as a missing module.
    struct Case {
        HMODULE module;
        const char* name;
        DWORD error;
    } const cases[] = {
        {library, "RegDeleteKeyExA", ERROR_PROC_NOT_FOUND},
        {library, "regdeletekeyexw", ERROR_PROC_NOT_FOUND},  // export names are case-sensitive
        {library, reinterpret_cast<const char*>(std::uintptr_t{7}), ERROR_PROC_NOT_FOUND},  // by ordinal
        {GetModuleHandleW(nullptr), "RegDeleteKeyExW", ERROR_PROC_NOT_FOUND},
        {nullptr, "RegDeleteKeyExW", ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

}  // namespace
