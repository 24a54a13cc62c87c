// The module's registrations end to end, run through the host library (dlopen) and through the
// executed Windows DLL (the image loader) alike: the same results and the same registry after, the
// module path aside. Rows: folder, registry before, exports called, results, registry after.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/image_loader/image_files.h"
#include "tests/support/library_copy.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/temp_folder.h"

namespace image_loader_test {
namespace {

using platform::HRESULT;
using test_support::kEventLogKey;
using test_support::kMachineEventLog;
using test_support::kSourceKey;
using test_support::PathOfLength;

const HRESULT kOk = platform::S_OK;
const HRESULT kPathTooLong = platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);

std::string Registered(const std::string& path) {
    return kMachineEventLog + "\n" + test_support::RegisteredSource(path);
}

const std::string kStale = kMachineEventLog + "\n[" + kSourceKey + "]\n\"EventMessageFile\"=\"D:\\\\old.dll\"\n"
                           "\"Stale\"=\"left over\"\n\n[" + kSourceKey + "\\Sub]\n\"Deep\"=dword:00000001\n";

std::string Extended(const std::string& path) {
    return Registered(path) + "\n[" + kSourceKey + "\\Added]\n\"Mine\"=\"yes\"\n";
}
const std::string kExtendedAfterUnregister =
    kMachineEventLog + "\n[" + kSourceKey + "]\n\n[" + kSourceKey + "\\Added]\n\"Mine\"=\"yes\"\n";

// The module loaded one way or the other, its exports called.
class Loaded {
public:
    virtual ~Loaded() = default;
    virtual bool Ready() = 0;
    virtual std::string Error() = 0;
    virtual HRESULT Run(bool registerMode) = 0;
};

// `Module`: test_support::LoadedLibrary (dlopen) or test_support::ExecutedImage (the image loader).
template <typename Module>
class LoadedAs final : public Loaded {
public:
    explicit LoadedAs(const std::filesystem::path& file) : module(file) {}
    bool Ready() override { return module.Ready(); }
    std::string Error() override { return module.Error(); }
    HRESULT Run(bool registerMode) override { return module.Run(registerMode); }

private:
    Module module;
};

std::unique_ptr<Loaded> Load(bool executed, const std::filesystem::path& file) {
    if (executed) return std::make_unique<LoadedAs<test_support::ExecutedImage>>(file);
    return std::make_unique<LoadedAs<test_support::LoadedLibrary>>(file);
}

struct Row {
    const char* what;
    std::string folder;       // below the temporary folder; empty with `units`
    std::size_t units = 0;    // the module path's length in units, when it matters
    std::function<std::string(const std::string& path)> before;
    std::vector<bool> modes;  // exports called in order, true for DllRegisterServer
    std::vector<HRESULT> results;
    std::function<std::string(const std::string& path)> after;
    bool denyEventLog = false;
};

std::vector<Row> Rows() {
    const auto machine = [](const std::string&) { return kMachineEventLog; };
    const auto nothing = [](const std::string&) { return std::string(); };
    return {
        {"a folder with an apostrophe", "it's here", 0, machine, {true}, {kOk}, Registered},
        {"a folder with percent signs", "100% %MODULE% done", 0, machine, {true}, {kOk}, Registered},
        {"a folder outside ASCII", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81", 0, machine,
         {true}, {kOk}, Registered},
        {"a path of 259 units registers", "", 259, machine, {true}, {kOk}, Registered},
        // A cut path would name no file: both exports stop at the path query and change nothing.
        {"a path of 260 units", "", 260, machine, {true, false}, {kPathTooLong, kPathTooLong}, machine},
        {"registering twice", "twice", 0, machine, {true, true}, {kOk, kOk}, Registered},
        {"register then unregister", "both", 0, machine, {true, false}, {kOk, kOk}, machine},
        {"unregistering twice", "again", 0, Registered, {false, false}, {kOk, kOk}, machine},
        {"unregistering what was never registered", "never", 0, nothing, {false}, {kOk}, nothing},
        {"stale values and a subkey are cleared", "stale", 0, [](const std::string&) { return kStale; }, {true},
         {kOk}, Registered},
        // The added subkey is not the script's to remove: the key stays, its four values go.
        {"a source key that gained a subkey", "extended", 0, Extended, {false}, {kOk},
         [](const std::string&) { return kExtendedAfterUnregister; }},
        {"an event log that refuses writes", "denied", 0, machine, {true}, {platform::E_ACCESSDENIED}, machine, true},
    };
}

class RegistrationBothWays : public test_support::FreshRegistryTest<testing::TestWithParam<bool>> {};

TEST_P(RegistrationBothWays, EveryRowGivesTheResultsAndRegistryItNames) {
    const bool executed = GetParam();
    const std::optional<std::filesystem::path> source =
        executed ? test_support::Win64Dll() : std::optional<std::filesystem::path>(VORLEN_HOST_LIBRARY);
    if (!source) GTEST_SKIP() << test_support::kNoWin64Dll;
    const std::string name = executed ? "VorlenEventLogMessages.dll" : "VorlenEventLogMessages.so";
    const TempFolder folder;
    int index = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.what);
        const auto base = folder.Path() / std::to_string(index++);
        const std::filesystem::path file =
            row.units != 0 ? PathOfLength(base, name, row.units) : base / std::filesystem::u8path(row.folder) / name;
        if (row.units != 0) {
            ASSERT_EQ(file.string().size(), row.units);
        }
        ASSERT_TRUE(test_support::CopyFileTo(*source, file));
        const std::string path = file.string();
        test_support::LoadRegistry(row.before(path));
        if (row.denyEventLog) host::DenyWrites(kEventLogKey);
        {
            const auto loaded = Load(executed, file);
            ASSERT_TRUE(loaded->Ready()) << loaded->Error();
            for (std::size_t step = 0; step < row.modes.size(); ++step) {
                EXPECT_EQ(loaded->Run(row.modes[step]), row.results[step]) << "call " << step + 1;
            }
        }
        test_support::ExpectRegistry(row.after(path), row.what);
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        EXPECT_EQ(host::OpenModuleCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Module, RegistrationBothWays, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ExecutedDll" : "HostLibrary";
                         });

}  // namespace
}  // namespace image_loader_test
