// Tests of the block walk: (registry before, script, mode) -> (HRESULT, registry after), with faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using namespace platform;
using engine_test::ExpectRegistry;
using engine_test::LoadRegistry;

namespace {

constexpr bool kRegister = true;
constexpr bool kUnregister = false;

using engine_test::WalkRow;

void RunRow(const WalkRow& row) {
    SCOPED_TRACE(row.what);
    LoadRegistry(row.before);
    CRegScriptRunner runner(nullptr);
    EXPECT_EQ(runner.RunScript(row.script.c_str(), row.registerMode), row.result);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    ExpectRegistry(row.after, row.what);
}

const std::string kOther = "[HKEY_CURRENT_USER\\Other]\n\"v\"=\"1\"\n";

TEST(ScriptWalk, RootBlocks) {
    const std::vector<WalkRow> rows = {
        {"empty text", kOther, u"", kRegister, S_OK, kOther},
        {"blanks only", kOther, u" \r\n\t", kRegister, DISP_E_EXCEPTION, kOther},
        {"empty root block, register", kOther, u"HKLM { }", kRegister, S_OK, kOther},
        {"empty root block, unregister", kOther, u"HKLM\r\n{\r\n}\r\n", kUnregister, S_OK, kOther},
        {"unknown root", kOther, u"HKXX { }", kRegister, DISP_E_EXCEPTION, kOther},
        {"root without a brace", kOther, u"HKCU K { }", kRegister, DISP_E_EXCEPTION, kOther},
        // Only the first unit after the root name is tested: `{K` opens the block, `}` ends it.
        {"root brace glued to a name", kOther, u"HKCU {K }", kRegister, S_OK, kOther},
        {"long root name in any case", "", u"hkey_current_user { K }", kRegister, S_OK, "[HKEY_CURRENT_USER\\K]\n"},
        // The rollback stops at the same place, before it could remove K.
        {"block not closed", "", u"HKCU { K", kRegister, DISP_E_EXCEPTION, "[HKEY_CURRENT_USER\\K]\n"},
        {"two root blocks: the second fails, the first stays, the third never runs", "",
         u"HKCU { A { val X = s '1' } }\nHKCU { B { val Y = b '1' } }\nHKCU { C }", kRegister, E_FAIL,
         "[HKEY_CURRENT_USER\\A]\n\"X\"=\"1\"\n"},
        // The rollback is a plain unregister pass: it removes what the block lists, created or not.
        {"rollback removes listed keys that existed before", "[HKEY_CURRENT_USER\\Pre]\n\"V\"=\"old\"\n",
         u"HKCU { Pre { val V = s 'new' } K { val X = q '1' } }", kRegister, DISP_E_EXCEPTION, ""},
    };
    for (const WalkRow& row : rows) RunRow(row);
}

TEST(ScriptWalk, ValueClauses) {
    const std::vector<WalkRow> rows = {
        {"the four types and a default value", "",
         u"HKCU { K = s 'def' { val S = s 'it''s' VAL N = D '4' val B = b '1fA0' val M = m 'a\\0b' "
         u"val P = m 'c:\\dir' val E = s '' } }",
         kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n@=\"def\"\n\"S\"=\"it's\"\n\"N\"=dword:00000004\n\"B\"=hex:1f,a0\n"
         "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
         "\"P\"=hex(7):63,00,3a,00,5c,00,64,00,69,00,72,00,00,00,00,00\n\"E\"=\"\"\n"},
        {"binary: a unit that is no digit counts 0", "", u"HKCU { K { val X = b '0G' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"X\"=hex:00\n"},
        {"multi: the empty string ends the list", "", u"HKCU { K { val X = m 'a\\0\\0b' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"X\"=hex(7):61,00,00,00,00,00\n"},
        {"multi: empty text is one NUL", "", u"HKCU { K { val X = m '' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"X\"=hex(7):00,00\n"},
        {"largest number", "", u"HKCU { K { val X = d '4294967295' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"X\"=dword:ffffffff\n"},
        {"binary: odd digit count", "", u"HKCU { K { val X = b '0aF' } }", kRegister, E_FAIL, ""},
        // NoRemove keeps key and value through the rollback, so the old value shows nothing was written.
        {"number not convertible: nothing written", "[HKEY_CURRENT_USER\\K]\n\"X\"=dword:00000001\n",
         u"HKCU { NoRemove K { NoRemove val X = d 'four' } }", kRegister, DISP_E_TYPEMISMATCH,
         "[HKEY_CURRENT_USER\\K]\n\"X\"=dword:00000001\n"},
        {"number too large", "", u"HKCU { K { val X = d '4294967296' } }", kRegister, DISP_E_OVERFLOW, ""},
        {"unknown type letter", "", u"HKCU { K { val X = q '1' } }", kRegister, DISP_E_EXCEPTION, ""},
        // The rollback stops on the same malformed entry, before it could remove K.
        {"value entry without =", "", u"HKCU { K { val X s '1' } }", kRegister, DISP_E_EXCEPTION,
         "[HKEY_CURRENT_USER\\K]\n"},
        {"value clause cut short", "", u"HKCU { K { val X = s", kRegister, DISP_E_EXCEPTION,
         "[HKEY_CURRENT_USER\\K]\n"},
    };
    for (const WalkRow& row : rows) RunRow(row);
}

TEST(ScriptWalk, Keywords) {
    const std::string subtree =
        "[HKEY_CURRENT_USER\\K]\n\"Old\"=\"1\"\n[HKEY_CURRENT_USER\\K\\Sub\\Deep]\n\"v\"=\"2\"\n";
    const std::vector<WalkRow> rows = {
        {"ForceRemove empties the key first", subtree, u"HKCU { FORCEREMOVE K { Val A = S 'x' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"A\"=\"x\"\n"},
        {"ForceRemove of a protected name deletes nothing", "[HKEY_CURRENT_USER\\Software\\Sub]\n",
         u"HKCU { ForceRemove software { val A = s 'x' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\Software]\n\"A\"=\"x\"\n[HKEY_CURRENT_USER\\Software\\Sub]\n"},
        {"unregistering removes a protected name", "[HKEY_CURRENT_USER\\Software]\n",
         u"HKCU { ForceRemove Software { } }", kUnregister, S_OK, ""},
        {"Delete removes the subtree and creates nothing", subtree + kOther, u"HKCU { Delete K Delete Absent }",
         kRegister, S_OK, kOther},
        {"Delete reads past a value clause", subtree, u"HKCU { Delete K = s 'x' L }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\L]\n"},
        {"Delete of a protected name deletes nothing", "[HKEY_CURRENT_USER\\SAM\\x]\n", u"HKCU { Delete sam }",
         kRegister, S_OK, "[HKEY_CURRENT_USER\\SAM\\x]\n"},
        {"Delete unregistered is a key entry", "[HKEY_CURRENT_USER\\K]\n[HKEY_CURRENT_USER\\J\\Sub]\n",
         u"HKCU { Delete K Delete J }", kUnregister, S_OK, "[HKEY_CURRENT_USER\\J\\Sub]\n"},
        // The token after ForceRemove is the name to remove, even when it is a keyword.
        {"ForceRemove NoRemove K", "[HKEY_CURRENT_USER\\NoRemove\\X]\n[HKEY_CURRENT_USER\\K\\Old]\n",
         u"HKCU { ForceRemove NoRemove K { val A = s 'x' } }", kRegister, S_OK,
         "[HKEY_CURRENT_USER\\K]\n\"A\"=\"x\"\n[HKEY_CURRENT_USER\\K\\Old]\n"},
        {"ForceRemove Val", "[HKEY_CURRENT_USER\\Val]\n", u"HKCU { ForceRemove Val X = s 'y' }", kRegister, S_OK,
         "[HKEY_CURRENT_USER]\n\"X\"=\"y\"\n"},
        {"compound name, register", "", u"HKCU { A\\B }", kRegister, DISP_E_EXCEPTION, ""},
        {"compound name, unregister", "[HKEY_CURRENT_USER\\A\\B]\n", u"HKCU { A\\B }", kUnregister, DISP_E_EXCEPTION,
         "[HKEY_CURRENT_USER\\A\\B]\n"},
        {"compound name after ForceRemove", "", u"HKCU { ForceRemove A\\B }", kRegister, DISP_E_EXCEPTION, ""},
        {"NoRemove keys and values stay; unmarked values go", 
         "[HKEY_CURRENT_USER\\K]\n\"A\"=\"1\"\n\"B\"=\"2\"\n[HKEY_CURRENT_USER\\K\\L]\n\"C\"=\"3\"\n",
         u"HKCU { NoRemove K { val A = s '1' NoRemove val B = s '2' NoRemove L { val C = s '3' } } }", kUnregister,
         S_OK, "[HKEY_CURRENT_USER\\K]\n\"B\"=\"2\"\n[HKEY_CURRENT_USER\\K\\L]\n"},
    };
    for (const WalkRow& row : rows) RunRow(row);
}

TEST(ScriptWalk, Unregister) {
    const std::vector<WalkRow> rows = {
        {"absent key: nothing below it is touched", "[HKEY_CURRENT_USER]\n\"X\"=\"a\"\n[HKEY_CURRENT_USER\\Sub]\n",
         u"HKCU { Absent { val X = s 'a' Sub { } } }", kUnregister, S_OK,
         "[HKEY_CURRENT_USER]\n\"X\"=\"a\"\n[HKEY_CURRENT_USER\\Sub]\n"},
        // Under an absent key the walk only reads; a malformed entry there is read past, not returned.
        {"malformed entry under an absent key", kOther, u"HKCU { Absent { val X } Other }", kUnregister, S_OK, ""},
        {"a listed key goes only once childless", "[HKEY_CURRENT_USER\\K\\Listed]\n[HKEY_CURRENT_USER\\K\\Unlisted]\n",
         u"HKCU { K { Listed } }", kUnregister, S_OK, "[HKEY_CURRENT_USER\\K\\Unlisted]\n"},
        {"values already gone are no error", "[HKEY_CURRENT_USER\\K]\n", u"HKCU { K { val Gone = s 'x' } }",
         kUnregister, S_OK, ""},
        {"default-value clause read past", "[HKEY_CURRENT_USER\\K]\n@=\"d\"\n", u"HKCU { K = s 'd' }", kUnregister,
         S_OK, ""},
        {"NoRemove parent of an absent key stays", "[HKEY_CURRENT_USER\\P]\n",
         u"HKCU { NoRemove P { ForceRemove S { val A = d '7' } } }", kUnregister, S_OK, "[HKEY_CURRENT_USER\\P]\n"},
    };
    for (const WalkRow& row : rows) RunRow(row);
}

// In register mode a block after a value entry belongs to the block's last key; in unregister mode that
// `{` is read as a key name, and the script's last brace is then read as a root name.
TEST(ScriptWalk, BlockAfterValueEntry) {
    const std::u16string script = u"HKCU { K { } val X = s 'y' { val Y = s 'z' } }";
    const std::string registered = "[HKEY_CURRENT_USER]\n\"X\"=\"y\"\n[HKEY_CURRENT_USER\\K]\n\"Y\"=\"z\"\n";
    const std::vector<WalkRow> rows = {
        {"register", "", script, kRegister, S_OK, registered},
        {"unregister", registered + "[HKEY_CURRENT_USER]\n\"Y\"=\"z\"\n", script, kUnregister, DISP_E_EXCEPTION, ""},
        // Before any key entry the block's parent is empty: the platform refuses the handle.
        {"block before any key entry", "", u"HKCU { val X = s 'y' { K } }", kRegister,
         HResultFromWin32(ERROR_INVALID_HANDLE), ""},
    };
    for (const WalkRow& row : rows) RunRow(row);
}

struct FaultRow {
    const char* what;
    std::string before;
    const char* deniedKey;  // protected against writes, or null
    std::string_view function;  // a registry function (prefix) that fails for `path`
    std::u16string path;
    LSTATUS code;
    std::u16string script;
    bool registerMode;
    HRESULT result;
    std::string after;
};

TEST(ScriptWalk, RegistryFailuresReturnTheirHResult) {
    const std::string k = "[HKEY_CURRENT_USER\\K]\n\"X\"=\"1\"\n";
    const std::string locked = "[HKEY_CURRENT_USER\\Locked]\n\"V\"=\"old\"\n";
    const std::string pq = "[HKEY_CURRENT_USER\\P]\n[HKEY_CURRENT_USER\\Q]\n\"z\"=\"3\"\n\"other\"=\"keep\"\n";
    const std::u16string pqScript = u"HKCU { NoRemove P { val x = s '1' } Q { val z = s '3' } }";
    const std::vector<FaultRow> rows = {
        {"value write fails; rollback removes the key", "", nullptr, "RegSetValueExW", u"HKEY_CURRENT_USER\\K",
         ERROR_ACCESS_DENIED, u"HKCU { K { val X = s '1' } }", kRegister, E_ACCESSDENIED, ""},
        {"create fails", "", nullptr, "RegCreateKeyExW", u"HKEY_CURRENT_USER\\K\\L", ERROR_NOT_ENOUGH_MEMORY,
         u"HKCU { K { L } }", kRegister, HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY), ""},
        // Opened read-only after the read-write open is refused; the write and the rollback's delete fail.
        {"key protected against writes", locked, "HKEY_CURRENT_USER\\Locked", "", u"", 0,
         u"HKCU { Locked { val V = s 'x' } }", kRegister, E_ACCESSDENIED, locked},
        {"subkey create refused", locked, "HKEY_CURRENT_USER\\Locked", "", u"", 0, u"HKCU { Locked { New } }",
         kRegister, E_ACCESSDENIED, locked},
        // The key's block is read first (nothing deleted in it), then the failure ends the walk.
        {"unregister: key open fails", k + kOther, nullptr, "RegOpenKeyExW", u"HKEY_CURRENT_USER\\K",
         ERROR_ACCESS_DENIED, u"HKCU { K { val X = s '1' } Other }", kUnregister, E_ACCESSDENIED, k + kOther},
        {"unregister: value delete fails", k, nullptr, "RegDeleteValueW", u"HKEY_CURRENT_USER\\K",
         ERROR_ACCESS_DENIED, u"HKCU { K { val X = s '1' } }", kUnregister, E_ACCESSDENIED, k},
        {"unregister: key delete fails", k, nullptr, "RegDeleteKey", u"HKEY_CURRENT_USER\\K", ERROR_ACCESS_DENIED,
         u"HKCU { K }", kUnregister, E_ACCESSDENIED, k},
        // A failed subkey count reads as none: the delete is tried and refused, as K still has a subkey.
        {"unregister: subkey count fails", "[HKEY_CURRENT_USER\\K\\Sub]\n", nullptr, "RegQueryInfoKeyW",
         u"HKEY_CURRENT_USER\\K", ERROR_ACCESS_DENIED, u"HKCU { K }", kUnregister, E_ACCESSDENIED,
         "[HKEY_CURRENT_USER\\K\\Sub]\n"},
        // The pass after a failed register pass is the unregister walk of the whole block: it stops where
        // it cannot delete P's value, as unregistering does, and Q, which registering never reached, stays.
        {"rollback stops at a value it cannot delete", pq, "HKEY_CURRENT_USER\\P", "", u"", 0, pqScript, kRegister,
         E_ACCESSDENIED, pq},
        {"unregistering the same block stops there too", pq, "HKEY_CURRENT_USER\\P", "", u"", 0, pqScript,
         kUnregister, E_ACCESSDENIED, pq},
        {"ForceRemove's failed tree delete is ignored", "[HKEY_CURRENT_USER\\K\\Sub]\n" + k, nullptr, "RegDeleteKey",
         u"HKEY_CURRENT_USER\\K\\Sub", ERROR_ACCESS_DENIED, u"HKCU { ForceRemove K { val A = s 'x' } }", kRegister,
         S_OK, "[HKEY_CURRENT_USER\\K]\n\"X\"=\"1\"\n\"A\"=\"x\"\n[HKEY_CURRENT_USER\\K\\Sub]\n"},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.what);
        LoadRegistry(row.before);
        if (row.deniedKey != nullptr) host::DenyWrites(row.deniedKey);
        host::SetRegistryFaultHook([&row](const host::RegistryCall& call) -> LSTATUS {
            const bool hit = !row.function.empty() && call.function.starts_with(row.function) && call.path == row.path;
            return hit ? row.code : 0;
        });
        CRegScriptRunner runner(nullptr);
        EXPECT_EQ(runner.RunScript(row.script.c_str(), row.registerMode), row.result);
        host::SetRegistryFaultHook({});
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        ExpectRegistry(row.after, row.what);
    }
}

TEST(ScriptWalk, UnknownRootMakesNoRegistryCall) {
    host::ResetRegistry();
    CRegScriptRunner runner(nullptr);
    EXPECT_EQ(runner.RunScript(u"HKXX { K }", kRegister), DISP_E_EXCEPTION);
    EXPECT_EQ(host::RegistryCallCount(), 0u);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace
