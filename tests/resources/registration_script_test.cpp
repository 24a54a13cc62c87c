// Tests of the registration script resource: its exact bytes, and what it does to the registry when the
// registrar runs it in register and unregister mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "tests/resources/resource_test_support.h"
#include "tests/support/registry_fixture.h"

namespace {

using namespace resources_test;

constexpr std::size_t kScriptBytes = 392;

platform::LPCWSTR ScriptName() { return platform::MAKEINTRESOURCEW(101); }

class RegistrationScript : public LibraryTest {};

TEST_P(RegistrationScript, IsTheSourceFileByteForByte) {
    const auto script = ReadResource(ScriptName(), u"REGISTRY");
    ASSERT_TRUE(script.has_value());
    const Bytes source = ReadFileBytes(VORLEN_REGISTRATION_SCRIPT_FILE);
    ASSERT_EQ(source.size(), kScriptBytes) << "the source file itself changed";
    EXPECT_EQ(*script, source);
    // Plain ASCII with LF line ends, ending in "}\n", no terminator.
    for (const std::uint8_t byte : *script) {
        EXPECT_TRUE(byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F)) << int{byte};
    }
    EXPECT_EQ(std::string(script->end() - 2, script->end()), "}\n");
}

VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(RegistrationScript);

using test_support::Canonical;

// A module path with a doubled apostrophe, as the module substitutes it into "Module_Raw".
constexpr char16_t kModuleRaw[] = u"C:\\a''b\\VorlenEventLogMessages.dll";
constexpr char16_t kModule[] = u"C:\\a'b\\VorlenEventLogMessages.dll";

const std::string kSystemLog = R"([HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\System]
"File"="system.evtx"

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\System\Other Source]
"TypesSupported"=dword:00000007
)";

const std::string kSourcePath = test_support::kSourceKey;

// The section line of the source key or of a key below it.
std::string SourceSection(const std::string& below = "") { return "[" + kSourcePath + below + "]\n"; }

const std::string kFourValues = R"("CategoryCount"=dword:00000004
"CategoryMessageFile"="C:\\a'b\\VorlenEventLogMessages.dll"
"EventMessageFile"="C:\\a'b\\VorlenEventLogMessages.dll"
"TypesSupported"=dword:00000007
)";

const std::string kRegistered = kSystemLog + "\n" + SourceSection() + kFourValues;

const std::string kStaleSource = kSystemLog + "\n" + SourceSection() + R"("EventMessageFile"="D:\\old\\messages.dll"
"Stale"="left over"

)" + SourceSection("\\Sub") + R"("Deep"=dword:00000001

)" + SourceSection("\\Sub\\Deeper");

const std::string kRegisteredThenExtended = kRegistered + "\n" + SourceSection("\\Added") + "\"Mine\"=\"yes\"\n";

const std::string kExtendedAfterUnregister =
    kSystemLog + "\n" + SourceSection() + "\n" + SourceSection("\\Added") + "\"Mine\"=\"yes\"\n";

// The event-log keys alone, without the System log.
const std::string kEventLogOnly = R"([HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog]
"Kept"="yes"
)";

const std::string kNoRemoveChainAndSource = SourceSection() + kFourValues;

// The script as the host library carries it, widened from its 8-bit text.
std::u16string HostLibraryScript() {
    const std::u16string path = host::Utf16FromUtf8(VORLEN_HOST_LIBRARY);
    const platform::HMODULE module = platform::LoadLibraryExW(path.c_str(), nullptr, platform::LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return {};
    std::u16string text;
    if (const platform::HRSRC found = platform::FindResourceW(module, ScriptName(), u"REGISTRY")) {
        const auto* data = static_cast<const char*>(platform::LockResource(platform::LoadResource(module, found)));
        if (data != nullptr) text = host::Utf16FromUtf8(std::string(data, platform::SizeofResource(module, found)));
    }
    EXPECT_EQ(platform::FreeLibrary(module), platform::TRUE);
    return text;
}

platform::HRESULT RunScript(const std::u16string& script, bool registerMode) {
    CRegObject registrar;
    for (const auto& [name, value] : {std::pair{u"APPID", u""}, {u"Module", kModule}, {u"Module_Raw", kModuleRaw}}) {
        const platform::HRESULT added = registrar.AddSubstitution(name, value);
        if (platform::Failed(added)) return added;
    }
    return registrar.RunScriptText(script.c_str(), registerMode);
}

TEST(RegistrationScriptRun, RegistersAndUnregistersTheEventSource) {
    const std::u16string script = HostLibraryScript();
    ASSERT_EQ(script.size(), kScriptBytes);
    struct Row {
        const char* what;
        std::string before;
        std::vector<bool> modes;  // runs in order, true for register
        std::string after;
        std::u16string failedValue = {};  // writing this value fails with ERROR_ACCESS_DENIED
        platform::HRESULT result = platform::S_OK;
    };
    const Row rows[] = {
        {"register next to another source", kSystemLog, {true}, kRegistered},
        {"register twice", kSystemLog, {true, true}, kRegistered},
        {"register then unregister leaves the System log as it was", kSystemLog, {true, false}, kSystemLog},
        {"register into an empty registry creates the keys above", "", {true}, kNoRemoveChainAndSource},
        {"register replaces a source key with other values and subkeys", kStaleSource, {true}, kRegistered},
        // The added subkey is not the script's to remove: the key stays, its four values go.
        {"unregister keeps a source key that gained a subkey", kRegisteredThenExtended, {false},
         kExtendedAfterUnregister},
        {"unregister without the source changes nothing", kSystemLog, {false}, kSystemLog},
        {"unregister without the System log changes nothing", kEventLogOnly, {false}, kEventLogOnly},
        {"unregister in an empty registry creates nothing", "", {false}, ""},
        // The failed registration is undone by the unregister walk, and its failure is returned.
        {"a failed value write undoes the registration", kSystemLog, {true}, kSystemLog, u"EventMessageFile",
         platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED)},
        {"a failed write over a stale key removes it", kStaleSource, {true}, kSystemLog, u"TypesSupported",
         platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string expected = Canonical(row.after);
        Canonical(row.before);
        if (!row.failedValue.empty()) {
            host::SetRegistryFaultHook([&row](const host::RegistryCall& call) -> platform::LSTATUS {
                const bool refused = call.function == "RegSetValueExW" && call.valueName == row.failedValue;
                return refused ? static_cast<platform::LSTATUS>(platform::ERROR_ACCESS_DENIED) : 0;
            });
        }
        for (const bool registerMode : row.modes) {
            EXPECT_EQ(RunScript(script, registerMode), row.result) << (registerMode ? "register" : "unregister");
        }
        host::SetRegistryFaultHook({});
        const std::string actual = host::ExportRegistryText();
        EXPECT_EQ(actual, expected) << "ACTUAL:\n" << actual << "EXPECTED:\n" << expected;
        EXPECT_EQ(host::OpenHandleCount(), 0u);
    }
    EXPECT_EQ(host::OpenModuleCount(), 0u);
}

}  // namespace
