// Tests of the nesting bound: deep scripts on a 256 KiB thread stack, in both modes and in RecoveryMode.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using namespace platform;
using engine_test::ExpectRegistry;
using engine_test::LoadRegistry;

namespace {

constexpr int kLimit = ScriptRunnerTestAccess::MaxBlockDepth();
// Legal scripts nest deeply; the bound only keeps a hostile one from overflowing the stack.
static_assert(kLimit >= 128);

// Runs `body` on a thread with a 256 KiB stack, as some hosts give their threads.
void RunOnSmallStack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    auto start = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&body)), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// `HKCU { k { k { ... val X = s 'deep' } } }` with `keys` nested key entries: its deepest block is
// at level keys + 1. `outer` names a key entry wrapped around the chain.
std::u16string NestedScript(int keys, const std::u16string& outer = u"") {
    std::u16string script = u"HKCU { ";
    if (!outer.empty()) script += outer + u" { ";
    for (int i = 0; i < keys; ++i) script += u"k { ";
    script += u"val X = s 'deep' ";
    for (int i = 0; i < keys; ++i) script += u"} ";
    if (!outer.empty()) script += u"} ";
    return script + u"Victim }";
}

// Registry text of the chain HKCU\k\...\k of `keys` keys, and `leafValues` on its last key.
std::string Chain(int keys, const std::string& leafValues = "") {
    std::string path = "HKEY_CURRENT_USER";
    for (int i = 0; i < keys; ++i) path += "\\k";
    return "[" + path + "]\n" + leafValues;
}

// Where a too-deep failure is met: just behind the brace that opens the block at level kLimit + 1.
std::size_t BehindTooDeepBrace(const std::u16string& script) {
    std::size_t at = 0;
    for (int brace = 0; brace <= kLimit; ++brace) at = script.find(u'{', at) + 1;
    return at;
}

TEST(NestingDepth, BoundedOnASmallStack) {
    const std::string victim = "[HKEY_CURRENT_USER\\Victim]\n";
    const std::string leaf = "\"X\"=\"deep\"\n";
    const std::vector<engine_test::WalkRow> rows = {
        {"register at the limit", "", NestedScript(kLimit - 1), true, S_OK, Chain(kLimit - 1, leaf) + victim},
        {"unregister at the limit", Chain(kLimit - 1, leaf) + victim, NestedScript(kLimit - 1), false, S_OK, ""},
        // The keys made before the too-deep block stay: the rollback stops at that block too.
        {"register one past the limit", "", NestedScript(kLimit), true, DISP_E_EXCEPTION, Chain(kLimit)},
        {"register far past the limit", "", NestedScript(5000), true, DISP_E_EXCEPTION, Chain(kLimit)},
        {"unregister far past the limit", Chain(kLimit) + victim, NestedScript(5000), false, DISP_E_EXCEPTION,
         Chain(kLimit) + victim},
        // Under an absent key the walk is in RecoveryMode, which reads past malformed entries; the bound
        // still ends the walk where it was met.
        {"unregister under an absent key", victim, NestedScript(5000, u"Absent"), false, DISP_E_EXCEPTION, victim},
    };
    for (const engine_test::WalkRow& row : rows) {
        SCOPED_TRACE(row.what);
        LoadRegistry(row.before);
        HRESULT result = S_OK;
        std::size_t stoppedAt = 0;
        RunOnSmallStack([&] {
            CRegScriptRunner runner(nullptr);
            result = runner.RunScript(row.script.c_str(), row.registerMode);
            stoppedAt = static_cast<std::size_t>(runner.Cursor() - row.script.c_str());
        });
        EXPECT_EQ(result, row.result);
        if (row.result == DISP_E_EXCEPTION) {
            EXPECT_EQ(stoppedAt, BehindTooDeepBrace(row.script));
        }
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        ExpectRegistry(row.after, row.what);
    }
}

}  // namespace
