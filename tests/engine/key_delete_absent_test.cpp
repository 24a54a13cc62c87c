// Tests of key deletion in a process whose registry module lacks RegDeleteKeyExW (its own executable,
// as the answer is cached for the process).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/runner/key_delete_entry.h"
#include "engine/runner/key_handle.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using namespace platform;
using engine_test::ExpectRegistry;
using engine_test::LoadRegistry;

namespace {

TEST(KeyDeleteWithoutEntry, FallsBackToRegDeleteKeyAndKeepsThatAnswer) {
    LoadRegistry(
        "[HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\A2]\n[HKEY_CURRENT_USER\\T\\Sub\\Leaf]\n[HKEY_CURRENT_USER\\K]\n");
    std::vector<std::string> deletes;
    host::SetRegistryTraceHook([&](const host::RegistryCall& call, LSTATUS) {
        if (call.function.starts_with("RegDeleteKey")) deletes.emplace_back(call.function);
    });
    // Two first uses at once may each make the lookup, never more (the thread sanitizer build checks they
    // do not race); every use after them takes the cached answer.
    LSTATUS results[2] = {};
    {
        auto deleteUnderRoot = [](const char16_t* name) {
            CRegKeyHandle root;
            root.Borrow(HKEY_CURRENT_USER);
            return root.DeleteChild(name);
        };
        std::thread first([&] { results[0] = deleteUnderRoot(u"A"); });
        std::thread second([&] { results[1] = deleteUnderRoot(u"A2"); });
        first.join();
        second.join();
    }
    EXPECT_EQ(results[0], ERROR_SUCCESS);
    EXPECT_EQ(results[1], ERROR_SUCCESS);
    const std::uint32_t firstLookups = KeyDeleteEntryLookupCount();
    EXPECT_GE(firstLookups, 1u);
    EXPECT_LE(firstLookups, 2u);
    CRegKeyHandle root;
    root.Borrow(HKEY_CURRENT_USER);
    host::SetRegDeleteKeyExAvailable(true);  // too late: the first answer stays
    EXPECT_EQ(root.DeleteChildTree(u"T"), ERROR_SUCCESS);

    CRegScriptRunner runner(nullptr);
    EXPECT_EQ(runner.RunScript(u"HKCU { K }", false), S_OK);
    EXPECT_EQ(KeyDeleteEntryLookupCount(), firstLookups);
    EXPECT_EQ(deletes, std::vector<std::string>(6, "RegDeleteKeyW"));
    host::SetRegistryTraceHook({});
    ExpectRegistry("", "all deleted through RegDeleteKeyW");
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    host::SetRegDeleteKeyExAvailable(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
