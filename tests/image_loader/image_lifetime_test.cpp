// The executed DLL's lifetime and threads: module objects built at attach and destroyed in reverse at
// detach, a clean second load after the mapping is gone, calls from two threads at once, the entry
// point lookup the engine makes at run time, and exceptions unwound to the image's own handler.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host_control.h"
#include "image_loader/image_adapters.h"
#include "tests/image_loader/image_files.h"
#include "tests/support/attach_lock_faults.h"
#include "tests/support/library_copy.h"
#include "tests/support/registry_fixture.h"

namespace image_loader_test {
namespace {

using test_support::ExecutedImage;
using test_support::Win64Dll;

class ImageLifetime : public test_support::FreshRegistryTest<> {
protected:
    void TearDown() override {
        host::SetCriticalSectionFaultHook({});
        host::SetAllocationFaultHook({});
        host::SetRegistryTraceHook({});
        host::SetRegDeleteKeyExAvailable(true);
        host::SetDebuggerPresent(false);
        EXPECT_EQ(host::OpenModuleCount(), 0u);
        EXPECT_EQ(image_loader::LoadedImageCount(), 0u);
        FreshRegistryTest::TearDown();
    }
};

struct LockEvent {
    bool initialized;
    const void* section;
    bool operator==(const LockEvent&) const = default;
};

bool Mapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    return msync(start, page, MS_ASYNC) == 0;
}

// The three module objects each make their lock when built and delete it when destroyed: at attach
// base module, COM module state, module object, after the runtime's own lock; at detach the module
// objects first, in reverse, then the runtime's. A second load starts over the same way.
TEST_F(ImageLifetime, AttachBuildsTheModuleObjectsAndDetachDestroysThemInReverse) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    std::vector<LockEvent> events;
    image_loader::LoadOptions options;
    options.criticalSections = [&events](bool initialized, const void* section) {
        events.push_back({initialized, section});
    };
    std::vector<std::ptrdiff_t> firstLoad;
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load == 0 ? "first load" : "second load");
        events.clear();
        ExecutedImage image(*dll, options);
        ASSERT_TRUE(image.Ready()) << image.Error();
        const auto* base = reinterpret_cast<const char*>(image.Image().Handle());
        const std::vector<LockEvent> attached = events;
        ASSERT_GE(attached.size(), 3u);
        EXPECT_TRUE(std::all_of(attached.begin(), attached.end(), [](const LockEvent& e) { return e.initialized; }));
        EXPECT_EQ(image.Register(), platform::S_OK);
        EXPECT_EQ(image.Unregister(), platform::S_OK);
        EXPECT_EQ(events.size(), attached.size()) << "the exports make or delete no lock";
        ASSERT_TRUE(Mapped(base));
        image.Unload();
        EXPECT_FALSE(Mapped(base)) << "the mapping is gone after detach";
        // Detach deletes exactly the locks attach made, the module objects' first, last made first.
        const std::vector<LockEvent> deleted(events.begin() + static_cast<std::ptrdiff_t>(attached.size()),
                                             events.end());
        std::vector<LockEvent> expected;
        for (auto it = attached.rbegin(); it != attached.rbegin() + 3; ++it) expected.push_back({false, it->section});
        for (auto it = attached.begin(); it != attached.end() - 3; ++it) expected.push_back({false, it->section});
        EXPECT_EQ(deleted, expected);
        std::vector<std::ptrdiff_t> offsets;
        for (const auto& event : attached) offsets.push_back(static_cast<const char*>(event.section) - base);
        if (load == 0) firstLoad = offsets;
        EXPECT_EQ(offsets, firstLoad) << "the second load builds the same objects in the same order";
    }
}

// Loading builds the base module first: its failed lock is the one reported. Loading goes on whichever
// lock fails, and the image still registers.
TEST_F(ImageLifetime, AttachBuildsTheBaseModuleFirstAndSurvivesFailedLocks) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    for (int failing = 1; failing <= test_support::kAttachCriticalSections; ++failing) {
        SCOPED_TRACE(failing);
        ASSERT_NO_FATAL_FAILURE(test_support::ExpectAttachSurvivesFailedLock<ExecutedImage>(*dll, failing));
    }
}

// The image's debug output goes to the sink its loader chose (regscript's --trace), not to the host's.
TEST_F(ImageLifetime, DebugOutputGoesToTheChosenSink) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << "VORLEN_WIN64_DLL is not set";
    std::string seen;
    image_loader::LoadOptions options;
    options.debugOutput = [&seen](std::string_view text) { seen += text; };
    host::SetDebuggerPresent(true);
    static_cast<void>(host::TakeDebugOutput());
    bool first = true;
    host::SetCriticalSectionFaultHook([&first]() -> platform::DWORD {
        return std::exchange(first, false) ? platform::ERROR_NOT_ENOUGH_MEMORY : 0;
    });
    ExecutedImage image(*dll, options);
    host::SetCriticalSectionFaultHook({});
    ASSERT_TRUE(image.Ready()) << image.Error();
    EXPECT_EQ(seen, "ERROR : Unable to initialize critical section in CBaseModule\n");
    EXPECT_EQ(host::TakeDebugOutput(), "");
}

// Two copies loaded at once are two images: each its own thread-local slot, path and registration,
// and either may be unloaded first.
TEST_F(ImageLifetime, TwoCopiesLoadedAtOnceAreTwoImages) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << "VORLEN_WIN64_DLL is not set";
    const TempFolder folder;
    const auto firstFile = folder.Path() / "one" / "VorlenEventLogMessages.dll";
    const auto secondFile = folder.Path() / "two" / "VorlenEventLogMessages.dll";
    ASSERT_TRUE(test_support::CopyFileTo(*dll, firstFile));
    ASSERT_TRUE(test_support::CopyFileTo(*dll, secondFile));
    auto first = std::make_unique<ExecutedImage>(firstFile);
    ExecutedImage second(secondFile);
    ASSERT_TRUE(first->Ready()) << first->Error();
    ASSERT_TRUE(second.Ready()) << second.Error();
    EXPECT_EQ(image_loader::LoadedImageCount(), 2u);
    EXPECT_EQ(first->Register(), platform::S_OK);
    test_support::ExpectRegistry(test_support::RegisteredSource(firstFile.string()), "the first copy registered");
    host::ResetRegistry();
    first.reset();
    EXPECT_EQ(second.Register(), platform::S_OK);
    test_support::ExpectRegistry(test_support::RegisteredSource(secondFile.string()), "the second copy registered");
    host::ResetRegistry();
    EXPECT_EQ(second.Unregister(), platform::S_OK);
}

// Two threads register and unregister through one loaded image at once: each gets its own thread
// block and thread-local data, and every result is one that a race between the two allows.
TEST_F(ImageLifetime, TwoThreadsCallTheExportsAtOnce) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    ExecutedImage image(*dll);
    ASSERT_TRUE(image.Ready()) << image.Error();
    using platform::HResultFromWin32;
    const std::set<platform::HRESULT> allowed = {platform::S_OK, HResultFromWin32(platform::ERROR_KEY_DELETED),
                                                 HResultFromWin32(platform::ERROR_ACCESS_DENIED),
                                                 HResultFromWin32(platform::ERROR_FILE_NOT_FOUND)};
    std::atomic<int> unexpected{0};
    std::atomic<int> succeeded{0};
    auto work = [&](int seed) {
        for (int i = 0; i < 200; ++i) {
            platform::HRESULT result = platform::S_OK;
            std::string ended;
            const bool registerMode = (i + seed) % 2 == 0;
            const bool called = image.Image().CallHResultExport(
                registerMode ? "DllRegisterServer" : "DllUnregisterServer", result, ended);
            if (!called || !allowed.contains(result)) ++unexpected;
            if (called && result == platform::S_OK) ++succeeded;
        }
    };
    std::thread a(work, 0);
    std::thread b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(succeeded.load(), 0);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    // The threads have ended; the image still answers on this one.
    EXPECT_EQ(image.Unregister(), platform::S_OK);
    EXPECT_EQ(host::ExportRegistryText(test_support::kSourceKey), test_support::kRegistryHeader);
}

// The engine looks the key-delete function with a view up at run time and falls back without it.
TEST_F(ImageLifetime, TheKeyDeleteLookupFollowsTheRegistryLibrary) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available);
        host::SetRegDeleteKeyExAvailable(available);
        ExecutedImage image(*dll);
        ASSERT_TRUE(image.Ready()) << image.Error();
        ASSERT_EQ(image.Register(), platform::S_OK);
        std::vector<std::string> deletes;
        host::SetRegistryTraceHook([&deletes](const host::RegistryCall& call, platform::LSTATUS) {
            if (call.function.starts_with("RegDeleteKey")) deletes.emplace_back(call.function);
        });
        EXPECT_EQ(image.Unregister(), platform::S_OK);
        host::SetRegistryTraceHook({});
        ASSERT_FALSE(deletes.empty());
        for (const auto& function : deletes) EXPECT_EQ(function, available ? "RegDeleteKeyExW" : "RegDeleteKeyW");
    }
}

// A refused task allocation makes the engine's buffer helper throw inside the image, and the code that
// asked for the buffer catches it: the loader unwinds the image's frames from its own unwind tables, so
// every refusal gives E_OUTOFMEMORY, as the host library gives, and leaves nothing behind.
TEST_F(ImageLifetime, ExceptionsInTheImageAreUnwoundToItsOwnHandler) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << "VORLEN_WIN64_DLL is not set";
    ExecutedImage image(*dll);
    ASSERT_TRUE(image.Ready()) << image.Error();
    const std::size_t liveBefore = host::LiveTaskAllocations();
    int refused = 0;
    for (int failing = 1;; ++failing) {
        SCOPED_TRACE(failing);
        int count = 0;
        host::SetAllocationFaultHook([&count, failing](std::size_t) { return ++count != failing; });
        const platform::HRESULT result = image.Register();
        host::SetAllocationFaultHook({});
        if (count < failing) {
            EXPECT_EQ(result, platform::S_OK);  // every allocation of a registration has been refused once
            break;
        }
        ++refused;
        EXPECT_EQ(result, platform::E_OUTOFMEMORY) << image.Error();
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        EXPECT_EQ(host::OpenModuleCount(), 0u);
        EXPECT_EQ(host::LiveTaskAllocations(), liveBefore);
        EXPECT_EQ(host::ExportRegistryText(test_support::kSourceKey), test_support::kRegistryHeader);
    }
    EXPECT_GT(refused, 10);
    EXPECT_EQ(image.Unregister(), platform::S_OK);
}

// An adapter's address, to be called through a function pointer of its type.
void* AdapterAddress(const char* dll, const char* name) {
    return const_cast<void*>(image_loader::detail::FindAdapter(dll, name));
}

// Sizes no allocation can meet, asked by an image whose data is damaged: refused with a null block, as
// the image's runtime and the task allocator refuse them, not handed to the host allocator (a
// sanitizer's would end the run).
TEST(ImageCalls, AllocationsNoHeapCanMeetGiveNull) {
    using Malloc = void*(__attribute__((ms_abi)) *)(std::size_t);
    using Calloc = void*(__attribute__((ms_abi)) *)(std::size_t, std::size_t);
    using Realloc = void*(__attribute__((ms_abi)) *)(void*, std::size_t);
    using Free = void(__attribute__((ms_abi)) *)(void*);
    const auto allocate = reinterpret_cast<Malloc>(AdapterAddress("msvcrt.dll", "malloc"));
    const auto zeroed = reinterpret_cast<Calloc>(AdapterAddress("msvcrt.dll", "calloc"));
    const auto resize = reinterpret_cast<Realloc>(AdapterAddress("msvcrt.dll", "realloc"));
    const auto release = reinterpret_cast<Free>(AdapterAddress("msvcrt.dll", "free"));
    ASSERT_TRUE(allocate != nullptr && zeroed != nullptr && resize != nullptr && release != nullptr);
    void* block = allocate(16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(allocate(std::size_t{1} << 62), nullptr);
    EXPECT_EQ(zeroed(0x7FE400000000ull, 0x7FE400000010ull), nullptr);  // the count times the size overflows
    EXPECT_EQ(zeroed(std::size_t{1} << 31, std::size_t{1} << 31), nullptr);
    EXPECT_EQ(resize(block, ~std::size_t{0} - 15), nullptr);
    release(block);  // still the caller's after the refused resize

    const auto taskAllocate = reinterpret_cast<Malloc>(AdapterAddress("ole32.dll", "CoTaskMemAlloc"));
    const auto taskResize = reinterpret_cast<Realloc>(AdapterAddress("ole32.dll", "CoTaskMemRealloc"));
    const auto taskFree = reinterpret_cast<Free>(AdapterAddress("ole32.dll", "CoTaskMemFree"));
    ASSERT_TRUE(taskAllocate != nullptr && taskResize != nullptr && taskFree != nullptr);
    void* task = taskAllocate(16);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(taskAllocate(0xFFFFFFFEDA4BE888ull), nullptr);
    EXPECT_EQ(taskAllocate(0x3FFE0F6BB6480ull), nullptr);
    EXPECT_EQ(taskResize(task, std::size_t{1} << 50), nullptr);
    taskFree(task);
}

// The C runtime's and the 8-bit conversion's wide strings may lie at any address, as on Windows (the
// sanitizer build ends the test on an unaligned access).
TEST(ImageCalls, WideTextAtAnOddAddressIsRead) {
    using Length = std::size_t(__attribute__((ms_abi)) *)(const char16_t*);
    using Narrow = int(__attribute__((ms_abi)) *)(platform::UINT, platform::DWORD, const char16_t*, int, char*, int,
                                                  const char*, platform::BOOL*);
    const auto length = reinterpret_cast<Length>(AdapterAddress("msvcrt.dll", "wcslen"));
    const auto narrow = reinterpret_cast<Narrow>(AdapterAddress("KERNEL32.dll", "WideCharToMultiByte"));
    ASSERT_TRUE(length != nullptr && narrow != nullptr);
    alignas(8) unsigned char bytes[16] = {};
    std::memcpy(bytes + 1, u"h\u00E9!", 4 * sizeof(char16_t));
    const auto* text = reinterpret_cast<const char16_t*>(bytes + 1);
    EXPECT_EQ(length(text), 3u);
    char out[8] = {};
    EXPECT_EQ(narrow(platform::CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "h\xC3\xA9!");
}

// What cannot be served ends the call into the image and says why, and the thread goes on: an
// exception that reaches a frame outside every image, and the runtime's abort.
TEST(ImageCalls, AnExceptionNoImageFrameTakesAndAbortEndTheCall) {
    using Raise = void(__attribute__((ms_abi)) *)(platform::DWORD, platform::DWORD, platform::DWORD, const void*);
    using Abort = void(__attribute__((ms_abi)) *)();
    const auto raise = reinterpret_cast<Raise>(AdapterAddress("KERNEL32.dll", "RaiseException"));
    const auto abort = reinterpret_cast<Abort>(AdapterAddress("msvcrt.dll", "abort"));
    ASSERT_NE(raise, nullptr);
    ASSERT_NE(abort, nullptr);
    struct Row {
        void (*body)(void*);
        void* function;
        const char* reason;
    };
    const Row rows[] = {
        {[](void* f) { reinterpret_cast<Raise>(f)(0xE0000001u, 0, 0, nullptr); }, reinterpret_cast<void*>(raise),
         "the image raised exception 0xE0000001, which none of its frames handled"},
        {[](void* f) { reinterpret_cast<Abort>(f)(); }, reinterpret_cast<void*>(abort), "the image called abort"},
    };
    for (const Row& row : rows) {
        std::string reason;
        EXPECT_FALSE(image_loader::detail::CallInImageContext(row.body, row.function, reason));
        EXPECT_EQ(reason, row.reason);
    }
}

}  // namespace
}  // namespace image_loader_test
