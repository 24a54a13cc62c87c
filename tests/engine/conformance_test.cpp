// Tests of the block walk's less travelled rules: the block after a Delete entry, and RecoveryMode's silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using namespace platform;

namespace {

using engine_test::ExpectRegistry;
using engine_test::LoadRegistry;

struct Row {
    const char* what;
    std::string before;
    std::u16string script;
    bool registerMode;
    HRESULT result;
    std::string after;
    std::vector<std::string> calls;  // every registry call the run makes, when not empty
};

TEST(ScriptWalkConformance, BlockAfterADeleteEntryAndRecoveryMode) {
    const std::string inner = "[HKEY_CURRENT_USER\\Inner]\n\"V\"=\"x\"\n";
    const std::vector<Row> rows = {
        // After the name and its skipped clause, a block belongs to the block's last key entry, K.
        {"Delete entry followed by a block", "[HKEY_CURRENT_USER\\D\\X]\n",
         u"HKCU { K { } Delete D = s 'x' { Sub } }", true, S_OK, "[HKEY_CURRENT_USER\\K\\Sub]\n", {}},
        // Before any key entry that parent is empty; the rollback then reads D as a key entry.
        {"Delete entry's block before any key entry", "[HKEY_CURRENT_USER\\D]\n", u"HKCU { Delete D { Sub } }", true,
         HResultFromWin32(ERROR_INVALID_HANDLE), "", {}},
        // Under an absent key nothing is opened or deleted, however deep, even where the names exist.
        {"RecoveryMode makes no registry call", inner, u"HKCU { Absent { Inner { val V = s 'x' Deeper { } } } }",
         false, S_OK, inner, {"RegOpenKeyExW HKEY_CURRENT_USER\\Absent"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LoadRegistry(row.before);
        std::vector<std::string> calls;
        host::SetRegistryTraceHook([&calls](const host::RegistryCall& call, LSTATUS) {
            calls.push_back(std::string(call.function) + " " + host::Utf8FromUtf16(call.path));
        });
        CRegScriptRunner runner(nullptr);
        EXPECT_EQ(runner.RunScript(row.script.c_str(), row.registerMode), row.result);
        host::SetRegistryTraceHook({});
        if (!row.calls.empty()) {
            EXPECT_EQ(calls, row.calls);
        }
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        ExpectRegistry(row.after, row.what);
    }
}

}  // namespace
