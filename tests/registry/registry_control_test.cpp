// Tests of the host registry's controls: handle accounting, fault injection, tracing and concurrent use.
#include <thread>
#include <vector>

#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using ControlTest = RegistryTest;

// Owned copy of one traced call, so a test can compare it after the hook has returned.
struct Traced {
    std::uint64_t number;
    std::string function;
    std::u16string path;
    std::u16string valueName;
    LSTATUS result;
};

// The hook appends through a reference, so `calls` must outlive it: the hook stays in place until
// another one replaces it or ResetRegistry removes it.
void StartTrace(std::vector<Traced>& calls) {
    host::SetRegistryTraceHook([&calls](const host::RegistryCall& call, LSTATUS result) {
        calls.push_back({call.number, std::string(call.function), call.path, call.valueName, result});
    });
}

// A small registration-like sequence of calls; every handle it opens is closed whatever fails.
void RunScenario() {
    // Keys close in reverse order of declaration, so a full run makes ten calls: seven written out
    // below, then the closes of `again`, `child` and `service`.
    ScopedKey service;
    // Without this key the later calls would have no handle to work on, so a fault in call 1 ends
    // the scenario after that single call.
    if (Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Svc\\Source", service) != 0) return;
    (void)SetString(service.get(), u"File", u"C:\\x.dll");
    (void)SetDword(service.get(), u"Types", 7);
    ScopedKey child;
    (void)Create(service.get(), u"Child", child);
    ScopedKey again;
    // A failed open skips only the value's deletion; the child is still deleted through `service`,
    // and `again` stays null, so it adds no close.
    if (Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Svc\\Source", again, KEY_WRITE) == 0) {
        (void)RegDeleteValueW(again.get(), u"Types");
    }
    (void)RegDeleteKeyW(service.get(), u"Child");
}

TEST_F(ControlTest, CountsOpenHandles) {
    ScopedKey a;
    ScopedKey b;
    ScopedKey missing;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"A", a), 0);
    // A null path opens the same key once more, under a handle that is counted separately.
    ASSERT_EQ(Open(a.get(), nullptr, b), 0);
    EXPECT_EQ(Open(a.get(), u"absent", missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(host::OpenHandleCount(), 2u);
    // release() clears the owner before the close, so the destructor does not close the handle a
    // second time.
    EXPECT_EQ(RegCloseKey(b.release()), 0);
    EXPECT_EQ(host::OpenHandleCount(), 1u);
}

TEST_F(ControlTest, TraceSeesEveryCallWithItsNumberPathAndResult) {
    std::vector<Traced> calls;
    StartTrace(calls);
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"A\\B", key), 0);
    ASSERT_EQ(SetDword(key.get(), u"V", 1), 0);
    ScopedKey missing;
    EXPECT_EQ(Open(key.get(), u"Absent", missing), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegCloseKey(key.release()), 0);

    // Create, set, the failed open and the explicit close make four; `missing` never received a
    // handle.
    ASSERT_EQ(calls.size(), 4u);
    const Traced expected[] = {
        {1, "RegCreateKeyExW", u"HKEY_CURRENT_USER\\A\\B", u"", 0},
        {2, "RegSetValueExW", u"HKEY_CURRENT_USER\\A\\B", u"V", 0},
        {3, "RegOpenKeyExW", u"HKEY_CURRENT_USER\\A\\B\\Absent", u"", ERROR_FILE_NOT_FOUND},
        {4, "RegCloseKey", u"HKEY_CURRENT_USER\\A\\B", u"", 0},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].number, expected[i].number);
        EXPECT_EQ(calls[i].function, expected[i].function);
        EXPECT_EQ(calls[i].path, expected[i].path);
        EXPECT_EQ(calls[i].valueName, expected[i].valueName);
        EXPECT_EQ(calls[i].result, expected[i].result);
    }
    EXPECT_EQ(host::RegistryCallCount(), 4u);
    // Resetting restarts the numbering and drops the hook, so the Create below would appear as a
    // fifth entry if the hook had survived.
    host::ResetRegistry();
    EXPECT_EQ(host::RegistryCallCount(), 0u);
    ScopedKey after;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"A", after), 0);
    EXPECT_EQ(calls.size(), 4u);  // the reset removed the hook
}

// Failing each call of the scenario in turn: the call reports the injected code and changes nothing.
TEST_F(ControlTest, AnInjectedFaultFailsTheCallAndChangesNothing) {
    std::vector<Traced> calls;
    StartTrace(calls);
    RunScenario();
    // The clean run supplies the number of calls to fail, so the loop follows the scenario when
    // steps are added to it.
    const std::size_t total = calls.size();
    ASSERT_GE(total, 10u);

    for (std::uint64_t failing = 1; failing <= total; ++failing) {
        SCOPED_TRACE(failing);
        // Besides emptying the tree, this restarts numbering at 1, so `failing` picks the same
        // step each time, and removes the previous hooks before they can touch variables of a
        // finished iteration.
        host::ResetRegistry();
        std::string before;
        std::string after;
        LSTATUS seen = 0;
        host::SetRegistryFaultHook([&](const host::RegistryCall& call) -> LSTATUS {
            // Returning 0 lets a call proceed normally; only the chosen one is failed.
            if (call.number != failing) return 0;
            // The fault hook runs before the call takes effect and the trace hook once its result
            // is known, so the two exports bracket exactly the failed call.
            before = host::ExportRegistryText();
            return ERROR_NOT_ENOUGH_MEMORY;
        });
        host::SetRegistryTraceHook([&](const host::RegistryCall& call, LSTATUS result) {
            if (call.number != failing) return;
            seen = result;
            after = host::ExportRegistryText();
        });
        // Later steps still run after most faults. With `failing` at 8, 9 or 10 the fault hits one
        // of the closing calls.
        RunScenario();
        EXPECT_EQ(seen, static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(after, before);
        EXPECT_EQ(host::OpenHandleCount(), 0u);  // a failed close still releases the handle
    }
}

TEST_F(ControlTest, FaultMatchedByFunctionAndValueName) {
    // Matching on function, value name and path instead of a number leaves the write of "File"
    // alone, although it goes to the same key.
    host::SetRegistryFaultHook([](const host::RegistryCall& call) -> LSTATUS {
        return call.function == "RegSetValueExW" && call.valueName == u"Types" &&
                       call.path == u"HKEY_LOCAL_MACHINE\\SYSTEM\\Svc\\Source"
                   ? ERROR_ACCESS_DENIED
                   : 0;
    });
    RunScenario();
    // "Types" was never stored, and "Child" is missing because the scenario itself deletes it.
    EXPECT_EQ(Export("HKEY_LOCAL_MACHINE\\SYSTEM\\Svc"),
              std::string(kHeader) +
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc]\n\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc\\Source]\n\"File\"=\"C:\\\\x.dll\"\n\n");
}

TEST_F(ControlTest, CallsMadeByAHookAreNotCountedAndAHookMayRemoveItself) {
    int faults = 0;
    host::SetRegistryFaultHook([&faults](const host::RegistryCall&) -> LSTATUS {
        ++faults;
        ScopedKey probe;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Probe", probe), ERROR_FILE_NOT_FOUND);  // not hooked again
        // The hook is replaced while it is still running; afterwards it only returns a constant
        // and uses none of its captures.
        host::SetRegistryFaultHook({});
        return ERROR_NOT_ENOUGH_MEMORY;
    });
    ScopedKey key;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, u"A", key), ERROR_NOT_ENOUGH_MEMORY);
    // The failed Create left `key` empty, so it can be reused without losing a handle.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, u"A", key), 0);
    EXPECT_EQ(faults, 1);
    // Only the two Create calls count; the probe made inside the hook does not.
    EXPECT_EQ(host::RegistryCallCount(), 2u);
}

TEST_F(ControlTest, ConcurrentCallsKeepTheTreeConsistent) {
    constexpr int kThreads = 4;
    constexpr int kKeys = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kKeys; ++i) {
                // Each thread fills its own branch, T0 to T3, but all of them compete to create
                // "Shared". The single digit limits this naming to ten threads.
                const std::u16string path = u"Shared\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"\\" +
                                            host::Utf16FromUtf8(std::to_string(i));
                ScopedKey key;
                // A failure here is not asserted in the thread; a key that could not be created
                // shows up below as a branch with fewer than 200 subkeys.
                if (Create(HKEY_CURRENT_USER, path.c_str(), key) == 0) (void)SetDword(key.get(), u"i", static_cast<DWORD>(i));
            }
        });
    }
    // All writers must finish before the tree is counted.
    for (auto& thread : threads) thread.join();
    ScopedKey shared;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Shared", shared), 0);
    for (int t = 0; t < kThreads; ++t) {
        ScopedKey branch;
        const std::u16string name = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
        ASSERT_EQ(Open(shared.get(), name.c_str(), branch), 0);
        DWORD subKeys = 0;
        ASSERT_EQ(RegQueryInfoKeyW(branch.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(subKeys, static_cast<DWORD>(kKeys));
    }
}

}  // namespace
}  // namespace registry_test
