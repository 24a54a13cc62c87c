// End-to-end tests of the host library: copies of VorlenEventLogMessages.so loaded with dlopen, their
// DllRegisterServer and DllUnregisterServer run against the host registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host/host_control.h"
#include "tests/module/module_test_support.h"
#include "tests/support/attach_lock_faults.h"

namespace {

using module_test::Canonical;
using module_test::LoadedLibrary;
using module_test::RegisteredSource;
using module_test::TempFolder;
using test_support::kEventLogKey;
using test_support::kMachineEventLog;
using test_support::PathOfLength;

constexpr char kLibraryName[] = "VorlenEventLogMessages.so";
constexpr platform::HRESULT kPathTooLong = static_cast<platform::HRESULT>(0x8007007Au);

// Copies the library to `target`; a failed copy fails the assertion that calls this.
testing::AssertionResult CopyLibrary(const std::filesystem::path& target) {
    if (!module_test::CopyFileTo(VORLEN_HOST_LIBRARY, target)) return testing::AssertionFailure() << "copy failed";
    return testing::AssertionSuccess();
}

TEST(HostLibrary, RegistersThePathWithOneApostrophe) {
    TempFolder folder;
    const std::filesystem::path library = folder.Path() / "a'b" / kLibraryName;
    ASSERT_TRUE(CopyLibrary(library));
    const std::string before = Canonical(kMachineEventLog);
    const std::string registered = Canonical(kMachineEventLog + "\n" + RegisteredSource(library.string()));
    module_test::LoadRegistry(kMachineEventLog);
    {
        LoadedLibrary loaded(library);
        ASSERT_TRUE(loaded.Ready()) << loaded.Error();
        const std::size_t live = host::LiveTaskAllocations();
        EXPECT_EQ(loaded.Register(), platform::S_OK);
        EXPECT_EQ(host::LiveTaskAllocations(), live);
        EXPECT_EQ(host::ExportRegistryText(), registered);
        // The source key is removed and written anew: still one key with the same four values.
        EXPECT_EQ(loaded.Register(), platform::S_OK);
        EXPECT_EQ(host::ExportRegistryText(), registered);
        EXPECT_EQ(loaded.Unregister(), platform::S_OK);
        EXPECT_EQ(host::ExportRegistryText(), before);
        // Unregistering a source that is not there succeeds and changes nothing.
        EXPECT_EQ(loaded.Unregister(), platform::S_OK);
        EXPECT_EQ(host::ExportRegistryText(), before);
    }
    module_test::ExpectNothingOpen();
}

TEST(HostLibrary, UnregistersWhenTheEventLogWasNeverThere) {
    TempFolder folder;
    const std::filesystem::path library = folder.Path() / kLibraryName;
    ASSERT_TRUE(CopyLibrary(library));
    host::ResetRegistry();
    const std::string empty = host::ExportRegistryText();
    {
        LoadedLibrary loaded(library);
        ASSERT_TRUE(loaded.Ready()) << loaded.Error();
        EXPECT_EQ(loaded.Unregister(), platform::S_OK);
    }
    EXPECT_EQ(host::ExportRegistryText(), empty);
    module_test::ExpectNothingOpen();
}

TEST(HostLibrary, PathsOf260UnitsOrMoreAreRefusedBeforeTheScriptIsOpened) {
    TempFolder folder;
    struct Row {
        std::size_t units;
        platform::HRESULT result;  // of both exports
    };
    const Row rows[] = {{259, platform::S_OK}, {260, kPathTooLong}, {261, kPathTooLong}, {400, kPathTooLong}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.units);
        const std::filesystem::path library =
            PathOfLength(folder.Path() / std::to_string(row.units), kLibraryName, row.units);
        ASSERT_EQ(library.string().size(), row.units);
        ASSERT_TRUE(CopyLibrary(library));
        const std::string before = Canonical(kMachineEventLog);
        const std::string registered = Canonical(kMachineEventLog + "\n" + RegisteredSource(library.string()));
        module_test::LoadRegistry(kMachineEventLog);
        {
            LoadedLibrary loaded(library);
            ASSERT_TRUE(loaded.Ready()) << loaded.Error();
            // A cut path would name no file; stopping at the path query is what gives this result.
            EXPECT_EQ(loaded.Register(), row.result);
            EXPECT_EQ(host::ExportRegistryText(), platform::Succeeded(row.result) ? registered : before);
            EXPECT_EQ(loaded.Unregister(), row.result);
            EXPECT_EQ(host::ExportRegistryText(), before);
        }
        module_test::ExpectNothingOpen();
    }
}

TEST(HostLibrary, RegisteringWithoutWriteAccessFailsAndCreatesNothing) {
    TempFolder folder;
    const std::filesystem::path library = folder.Path() / kLibraryName;
    ASSERT_TRUE(CopyLibrary(library));
    const std::string before = Canonical(kMachineEventLog);
    host::DenyWrites(kEventLogKey);
    {
        LoadedLibrary loaded(library);
        ASSERT_TRUE(loaded.Ready()) << loaded.Error();
        EXPECT_EQ(loaded.Register(), platform::E_ACCESSDENIED);
    }
    EXPECT_EQ(host::ExportRegistryText(), before);
    module_test::ExpectNothingOpen();
}

// Loading builds the base module first: its failed lock is the one reported. Loading goes on whichever
// lock fails, and the library still registers.
TEST(HostLibrary, LoadBuildsTheBaseModuleFirstAndSurvivesFailedLocks) {
    TempFolder folder;
    for (int failing = 1; failing <= test_support::kAttachCriticalSections; ++failing) {
        SCOPED_TRACE(failing);
        // Each copy is a library of its own, so loading it builds its objects anew.
        const std::filesystem::path library = folder.Path() / std::to_string(failing) / kLibraryName;
        ASSERT_TRUE(CopyLibrary(library));
        module_test::LoadRegistry(kMachineEventLog);
        ASSERT_NO_FATAL_FAILURE(test_support::ExpectAttachSurvivesFailedLock<LoadedLibrary>(library, failing));
        EXPECT_EQ(host::ExportRegistryText(), Canonical(kMachineEventLog));
        module_test::ExpectNothingOpen();
    }
}

}  // namespace
