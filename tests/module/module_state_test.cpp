// Tests of the module state built in-process from the module sources: locks and their failures, lock
// count, termination, the interface table, quote doubling and the registrar the driver prepares.
#include "module/module_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/module/module_test_support.h"
#include "tests/support/allocation_probe.h"

namespace {

constexpr char kLockMessage[] = "ERROR : Unable to initialize critical section in CBaseModule\n";

// Makes every InitializeCriticalSectionEx fail with `code` (0: none fails) and sets debugger presence,
// for one scope.
class LockFaults {
public:
    LockFaults(platform::DWORD code, bool debugger) {
        host::SetCriticalSectionFaultHook([code] { return code; });
        host::SetDebuggerPresent(debugger);
        static_cast<void>(host::TakeDebugOutput());
    }
    LockFaults(const LockFaults&) = delete;
    LockFaults& operator=(const LockFaults&) = delete;
    ~LockFaults() {
        host::SetCriticalSectionFaultHook({});
        host::SetDebuggerPresent(false);
    }
};

std::u16string ExecutablePath() {
    char16_t path[kModulePathUnits];
    const platform::DWORD length = platform::GetModuleFileNameW(nullptr, path, kModulePathUnits);
    return std::u16string(path, length);
}

TEST(ModuleState, BuildsForThisImageAndReportsFailedLocks) {
    struct Row {
        const char* what;
        platform::DWORD lockFault;
        bool debugger;
        std::string debugOutput;
    };
    const Row rows[] = {
        {"locks created", 0, true, ""},
        {"locks failed, debugger attached", platform::ERROR_NOT_ENOUGH_MEMORY, true, kLockMessage},
        {"locks failed, no debugger", platform::ERROR_NOT_ENOUGH_MEMORY, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool created = row.lockFault == 0;
        LockFaults faults(row.lockFault, row.debugger);
        {
            CBaseModule base;
            CComModuleState com(base);
            CTovanEventLogMessagesModule module(base);
            // The image that holds the module code is this test program, not some other loaded object.
            EXPECT_EQ(base.ModuleInstance(), platform::GetModuleHandleW(nullptr));
            EXPECT_EQ(base.ResourceInstance(), base.ModuleInstance());
            EXPECT_EQ(com.ModuleInstance(), base.ModuleInstance());
            EXPECT_EQ(base.ResourceLockCreated(), created);
            EXPECT_EQ(com.RecordSize(), created ? sizeof(CComModuleState) : 0u);
            EXPECT_EQ(module.recordSize, created ? sizeof(ModuleRecord) : 0u);
            // The base module reports only its own lock: one message although all three failed.
            EXPECT_EQ(host::TakeDebugOutput(), row.debugOutput);
        }
        // Termination of an object whose lock was never made does nothing, so tearing down is safe.
        EXPECT_EQ(host::TakeDebugOutput(), "");
    }
}

TEST(ModuleState, TerminationRunsCallbacksOnceInOrder) {
    std::vector<int> ran;
    auto record = [](void* argument) {
        auto* slot = static_cast<std::pair<std::vector<int>*, int>*>(argument);
        slot->first->push_back(slot->second);
    };
    std::pair<std::vector<int>*, int> first{&ran, 1};
    std::pair<std::vector<int>*, int> second{&ran, 2};
    {
        CBaseModule base;
        CTovanEventLogMessagesModule module(base);
        ASSERT_EQ(module.AddTermCallback(record, &first), platform::S_OK);
        ASSERT_EQ(module.AddTermCallback(record, &second), platform::S_OK);
        module.Terminate();
        EXPECT_EQ(ran, (std::vector<int>{1, 2}));
        EXPECT_EQ(module.recordSize, 0u);
        // Terminated (or never initialized): nothing more is taken or run, the destructor included.
        EXPECT_EQ(module.AddTermCallback(record, &first), platform::E_FAIL);
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ModuleState, LockCountChangesAtomically) {
    CBaseModule base;
    CTovanEventLogMessagesModule module(base);
    EXPECT_EQ(module.CurrentLockCount(), 0);
    EXPECT_EQ(module.LockModule(), 1);
    EXPECT_EQ(module.LockModule(), 2);
    EXPECT_EQ(module.UnlockModule(), 1);
    EXPECT_EQ(module.UnlockModule(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&module] {
            for (int i = 0; i < 10000; ++i) {
                static_cast<void>(module.LockModule());
                static_cast<void>(module.UnlockModule());
            }
            static_cast<void>(module.LockModule());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(module.CurrentLockCount(), 4);
}

TEST(ModuleState, InterfaceTableFailureComesBackUnchanged) {
    CBaseModule base;
    CTovanEventLogMessagesModule module(base);
    EXPECT_EQ(module.GetInterfaceTable(nullptr), platform::E_POINTER);
    int untouched = 0;
    auto* table = reinterpret_cast<platform::IUnknown*>(&untouched);
    // The host knows no global interface table class: its creation result is handed back as it is.
    EXPECT_EQ(module.GetInterfaceTable(&table), platform::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(table, nullptr);
}

TEST(DoubleSingleQuotes, DoublesEveryApostropheWithinTheBuffer) {
    struct Row {
        const char* what;
        std::u16string path;
        std::u16string doubled;
    };
    const std::u16string longest(kModulePathUnits - 1, u'\'');
    const Row rows[] = {
        {"empty", u"", u""},
        {"none", u"/x/a.so", u"/x/a.so"},
        {"one", u"/x/a'b/m.so", u"/x/a''b/m.so"},
        {"adjacent", u"''", u"''''"},
        {"259 apostrophes fit", longest, longest + longest},
        // Longer texts are cut at 519 units, never between the two halves of a pair.
        {"cut", std::u16string(600, u'x'), std::u16string(519, u'x')},
        {"pair that does not fit", std::u16string(518, u'x') + u"'", std::u16string(518, u'x')},
        {"pair that just fits", std::u16string(517, u'x') + u"'", std::u16string(517, u'x') + u"''"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        char16_t doubled[kDoubledPathUnits];
        DoubleSingleQuotes(row.path.c_str(), doubled);
        EXPECT_EQ(std::u16string(doubled), row.doubled);
    }
}

// The substitutions that the exports, the tool and the benchmark all take from the one driver.
TEST(RegistrationSubstitutions, ThreePairsWithTheDoubledPathOrNoneForAPathTooLong) {
    struct Row {
        const char* what;
        std::u16string path;
        platform::HRESULT result;
        int pairs;
        std::u16string stored;
    };
    const std::u16string longest = u"C:\\" + std::u16string(kModulePathUnits - 1 - 3, u'a');
    const Row rows[] = {
        {"apostrophes doubled", u"C:\\Vorlen's\\m.dll", platform::S_OK, 3, u"C:\\Vorlen''s\\m.dll"},
        {"259 units", longest, platform::S_OK, 3, longest},
        {"260 units", longest + u"a", platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER), 1, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CRegObject registrar;
        EXPECT_EQ(AddRegistrationSubstitutions(registrar, row.path.c_str()), row.result);
        const CSubstitutionTable& table = registrar.Substitutions();
        ASSERT_EQ(table.Count(), row.pairs);
        EXPECT_EQ(std::u16string(table.NameAt(0)), u"APPID");
        if (row.pairs < 3) continue;
        EXPECT_EQ(std::u16string(table.NameAt(1)), u"Module");
        EXPECT_EQ(std::u16string(table.ValueAt(1)), row.stored);
        EXPECT_EQ(std::u16string(table.NameAt(2)), u"Module_Raw");
        EXPECT_EQ(std::u16string(table.ValueAt(2)), row.stored);
    }
}

// A module whose standard substitutions fail, to show the driver calls them through the module.
class CFailingSubstitutionsModule final : public CModuleT<CFailingSubstitutionsModule> {
public:
    using CModuleT::CModuleT;
    platform::HRESULT AddStandardSubstitutions(IRegistrarBase&) override { return platform::E_UNEXPECTED; }
};

TEST(PrepareRegistrar, HoldsTheThreeSubstitutionsInOrder) {
    CBaseModule base;
    CTovanEventLogMessagesModule module(base);
    CRegObject registrar;
    char16_t path[kModulePathUnits];
    ASSERT_EQ(module.PrepareRegistrar(registrar, path), platform::S_OK);
    const std::u16string own = ExecutablePath();
    EXPECT_EQ(std::u16string(path), own);
    const CSubstitutionTable& table = registrar.Substitutions();
    ASSERT_EQ(table.Count(), 3);
    EXPECT_EQ(std::u16string(table.NameAt(0)), u"APPID");
    EXPECT_EQ(std::u16string(table.ValueAt(0)), u"");
    EXPECT_EQ(std::u16string(table.NameAt(1)), u"Module");
    EXPECT_EQ(std::u16string(table.ValueAt(1)), own);
    EXPECT_EQ(std::u16string(table.NameAt(2)), u"Module_Raw");
    EXPECT_EQ(std::u16string(table.ValueAt(2)), own);
}

TEST(PrepareRegistrar, StopsAtTheFirstFailure) {
    const auto textBytes = [](const char16_t* text) { return (std::char_traits<char16_t>::length(text) + 1) * 2; };
    struct Row {
        const char* what;
        platform::HMODULE image;
        std::size_t refusedRequestBytes;  // 0: none refused
        platform::HRESULT result;
        int pairs;
    };
    // An address that is no loaded image: the path query fails.
    auto* const noImage = reinterpret_cast<platform::HMODULE>(std::uintptr_t{0x1000});
    const Row rows[] = {
        {"path query fails", noImage, 0, platform::HResultFromWin32(platform::ERROR_MOD_NOT_FOUND), 1},
        // Without its own handle the module must not fall back on the process's file.
        {"no image handle", nullptr, 0, platform::HResultFromWin32(platform::ERROR_MOD_NOT_FOUND), 1},
        {"Module not stored", platform::GetModuleHandleW(nullptr), textBytes(u"Module"), platform::E_OUTOFMEMORY, 1},
        {"Module_Raw not stored", platform::GetModuleHandleW(nullptr), textBytes(u"Module_Raw"),
         platform::E_OUTOFMEMORY, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CBaseModule base(row.image);
        CTovanEventLogMessagesModule module(base);
        CRegObject registrar;
        char16_t path[kModulePathUnits];
        std::vector<std::size_t> requests;
        {
            AllocationProbe probe([&](std::size_t, std::size_t size) { return size == row.refusedRequestBytes; });
            EXPECT_EQ(module.PrepareRegistrar(registrar, path), row.result);
            requests = probe.Requests();
        }
        EXPECT_EQ(registrar.Substitutions().Count(), row.pairs);
        // After a failed "Module" the second pair is not even tried.
        if (row.refusedRequestBytes == textBytes(u"Module")) {
            EXPECT_EQ(std::count(requests.begin(), requests.end(), textBytes(u"Module_Raw")), 0);
        }
    }
    CBaseModule base;
    CFailingSubstitutionsModule failing(base);
    CRegObject registrar;
    char16_t path[kModulePathUnits];
    EXPECT_EQ(failing.PrepareRegistrar(registrar, path), platform::E_UNEXPECTED);
    EXPECT_EQ(registrar.Substitutions().Count(), 0);
}

}  // namespace
