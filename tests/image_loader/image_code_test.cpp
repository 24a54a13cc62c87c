// The loader's small test images run through it: C++ throws caught through frames with destructors,
// hardware faults turned into the image's exceptions, and the loader still usable after each call.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "image_loader/image_adapters.h"
#include "image_loader/thread_environment.h"
#include "tests/image_loader/image_files.h"

// Present in sanitizer builds: a function of the sanitizer's runtime.
extern "C" __attribute__((weak)) int __asan_report_present();

namespace image_loader_test {
namespace {

using test_support::ExecutedImage;
using test_support::TestImage;

struct CallRow {
    const char* exportName;
    platform::HRESULT result;  // what the call returns
};

platform::HRESULT CallExport(ExecutedImage& image, const char* name, std::string& ended) {
    platform::HRESULT result = platform::E_UNEXPECTED;
    ended.clear();
    if (!image.Image().CallHResultExport(name, result, ended)) return platform::E_UNEXPECTED;
    return result;
}

// A call the image cannot finish: its export, and the start and end of the line that ends it.
struct EndedCallRow {
    const char* exportName;
    const char* start;  // the reason's start
    const char* end;    // and its end
};

// Each row's call ends with E_UNEXPECTED and its line, and the image goes on serving calls after it.
void ExpectEndedCalls(ExecutedImage& image, const EndedCallRow* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const EndedCallRow& row = rows[i];
        SCOPED_TRACE(row.exportName);
        std::string ended;
        EXPECT_EQ(CallExport(image, row.exportName, ended), platform::E_UNEXPECTED);
        const std::string prefix = std::string("the image ended the call of ") + row.exportName + ": " + row.start;
        EXPECT_EQ(ended.substr(0, prefix.size()), prefix) << ended;
        EXPECT_TRUE(ended.ends_with(row.end)) << ended;
        EXPECT_EQ(CallExport(image, "Fine", ended), platform::S_OK) << ended;
    }
}

// A throw caught through 0 to 3 frames with destructors: the catch is reached (0x00C00000) after
// every destructor ran, innermost first (one hex digit each).
TEST(ImageCode, ACppThrowReachesItsCatchAfterEveryDestructorBetween) {
    const auto file = TestImage("cleanups.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const CallRow rows[] = {
        {"ThrowAtDepth0", 0x00C00000},
        {"ThrowAtDepth1", 0x00C00001},
        {"ThrowAtDepth2", 0x00C00012},
        {"ThrowAtDepth3", 0x00C00123},
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    for (int round = 0; round < 2; ++round) {
        for (const CallRow& row : rows) {
            SCOPED_TRACE(row.exportName);
            std::string ended;
            EXPECT_EQ(CallExport(image, row.exportName, ended), row.result) << ended;
        }
    }
}

// A fault in image code, or in a function it imported given a bad pointer, that no frame of the image
// takes ends the call with one line: the exception, the faulting instruction's offset (inside the
// export that faulted) and, for an access violation, the kind of access and the address. The image
// answers the next call, and unloads cleanly after them all.
TEST(ImageCode, AFaultNoFrameTakesEndsTheCallNamingIt) {
    const auto file = TestImage("faults.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    struct Row {
        const char* exportName;
        const char* reason;    // the line up to the offset
        const char* access;    // what follows the offset's image name, for an access violation
        bool offsetInExport;   // the offset lies in the export's own code
    };
    const Row rows[] = {
        {"NullWrite", "the image raised access violation (0xC0000005) at offset 0x", ", writing address 0x0,", true},
        {"NullRead", "the image raised access violation (0xC0000005) at offset 0x", ", reading address 0x0,", true},
        {"DivideByZero", "the image raised integer divide by zero (0xC0000094) at offset 0x", "", true},
        {"IllegalInstruction", "the image raised illegal instruction (0xC000001D) at offset 0x", "", true},
        {"Breakpoint", "the image raised breakpoint (0x80000003) at offset 0x", "", true},
        // A call to address 0: the offset is where the call returns to.
        {"CallNowhere", "the image raised access violation (0xC0000005) jumped to from offset 0x",
         ", executing address 0x0,", true},
        // _initterm given a routine at 0x10010 calls it: the offset is the image's call of _initterm.
        {"WildRoutineThroughImport",
         "the image raised access violation (0xC0000005) jumping from a function called from offset 0x",
         ", executing address 0x10010,", true},
        // wcslen given address 0x10 faults in the loader's C library: the offset is the image's call.
        {"BadPointerToImport", "the image raised access violation (0xC0000005) in a function called from offset 0x",
         ", reading address 0x10,", true},
        {"StackOverflow", "the image raised stack overflow (0xC00000FD) at offset 0x", "", false},
    };
    {
        ExecutedImage image(*file);
        ASSERT_TRUE(image.Ready()) << image.Error();
        const auto base = reinterpret_cast<std::uintptr_t>(image.Image().Handle());
        for (const Row& row : rows) {
            SCOPED_TRACE(row.exportName);
            std::string ended;
            EXPECT_EQ(CallExport(image, row.exportName, ended), platform::E_UNEXPECTED);
            const std::string prefix = std::string("the image ended the call of ") + row.exportName + ": " + row.reason;
            ASSERT_EQ(ended.substr(0, prefix.size()), prefix) << ended;
            const std::uint64_t offset = std::strtoull(ended.c_str() + prefix.size(), nullptr, 16);
            const std::string rest = " of faults.dll" + std::string(row.access);
            EXPECT_NE(ended.find(rest), std::string::npos) << ended;
            EXPECT_TRUE(ended.ends_with("which none of its frames handled")) << ended;
            if (row.offsetInExport) {
                const auto start = reinterpret_cast<std::uintptr_t>(image.Image().Export(row.exportName)) - base;
                EXPECT_GE(offset, start) << ended;
                EXPECT_LT(offset, start + 64) << ended;
            }
            EXPECT_EQ(CallExport(image, "Fine", ended), platform::S_OK) << ended;
        }
    }
    EXPECT_EQ(image_loader::LoadedImageCount(), 0u);
}

// Image code that returns with the registers the convention keeps changed (from its TLS callback at
// load and unload, from exports, from start-up routines run by _initterm) leaves the loader's frames
// as they were; one that returns with its stack pointer moved ends the call saying so. The image
// answers the next call either way.
TEST(ImageCode, ACalleeThatBreaksTheConventionLeavesTheLoadersFramesAlone) {
    const auto file = TestImage("conventions.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    struct Row {
        const char* exportName;
        platform::HRESULT result;
        const char* ended;  // the reason's start and end around the function's address, or empty
        const char* endedEnd;
    };
    const Row rows[] = {
        {"Clobber", platform::S_OK, "", ""},
        {"ClobberThroughInitterm", platform::S_OK, "", ""},
        {"DllUnregisterServer", platform::E_UNEXPECTED,
         "the image ended the call of DllUnregisterServer: the image's function at 0x",
         " returned with its stack pointer moved by +16 bytes"},
    };
    {
        ExecutedImage image(*file);
        ASSERT_TRUE(image.Ready()) << image.Error();
        for (int round = 0; round < 2; ++round) {
            for (const Row& row : rows) {
                SCOPED_TRACE(row.exportName);
                std::string ended;
                EXPECT_EQ(CallExport(image, row.exportName, ended), row.result) << ended;
                EXPECT_TRUE(ended.starts_with(row.ended)) << ended;
                EXPECT_TRUE(ended.ends_with(row.endedEnd)) << ended;
                EXPECT_EQ(CallExport(image, "Fine", ended), platform::S_OK) << ended;
            }
        }
    }
    EXPECT_EQ(image_loader::LoadedImageCount(), 0u);
}

// The loader leaves nothing of its own where the image's code can take it up: after a served function
// returned, no volatile register and no slot of the stack below the caller's frame holds an address
// inside one of the process's own objects (the loader's code and data, the C library's), and neither
// does the stack below an export when it is called. Damaged image code that returned through such a
// slot once ran the loader's code from the middle; another passed one as a string.
TEST(ImageCode, AServedFunctionLeavesNoAddressOfTheLoadersBehind) {
    const auto file = TestImage("conventions.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    std::string ended;
    ASSERT_EQ(CallExport(image, "LeaveBehind", ended), platform::S_OK) << ended;
    const auto* left = static_cast<const std::uint64_t*>(image.Image().Export("leftBehind"));
    ASSERT_NE(left, nullptr);
    const auto* found = static_cast<const std::uint64_t*>(image.Image().Export("foundAtEntry"));
    ASSERT_NE(found, nullptr);
    const auto expectOutsideEveryObject = [](std::uint64_t value, const std::string& where) {
        Dl_info object{};
        EXPECT_EQ(dladdr(reinterpret_cast<const void*>(value), &object), 0)
            << where << " holds 0x" << std::hex << value << ", inside " << (object.dli_fname != nullptr ? object.dli_fname : "?");
    };
    const char* const registers[] = {"RCX", "RDX", "R8", "R9", "R10", "R11"};
    for (std::size_t i = 0; i < 6; ++i) expectOutsideEveryObject(left[i], std::string("after the call, ") + registers[i]);
    for (std::size_t i = 0; i < 512; ++i) {
        const std::string slot = "the stack slot at -" + std::to_string(0x1000 - 8 * i);
        expectOutsideEveryObject(left[6 + i], "after the call, " + slot);
        expectOutsideEveryObject(found[i], "at entry, " + slot);
    }
}

// Raises the dispatcher cannot take end the call with why, and the image answers the next call: an
// unwind that cannot go on gives the bounded unwind's reason (a frame whose stack pointer lies outside
// the thread's stack); a raise from a stack not 16-byte aligned (once a crash of the dispatcher's own
// code) is dispatched like any other; a jump where no code is, from no frame that can be found, says
// where it went.
TEST(ImageCode, ARaiseTheImageCannotTakeEndsTheCallWithWhy) {
    const auto file = TestImage("faults.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const EndedCallRow rows[] = {
        {"RaiseOffTheStack", "exception 0xE0000002: the image's unwind cannot go on: the stack slot at 0x",
         " lies outside the thread's stack"},
        {"RaiseMisaligned", "the image raised exception 0xE0000003, which none of its frames handled", ""},
        // A jump where no code is, with no return address into the image on the stack.
        // A handler that faults each time it is asked: the nested dispatches stop before the stack
        // they run on is used up.
        {"FaultInEveryHandler", "the image raised access violation (0xC0000005) at 0x",
         " calls deep: no stack is left for another dispatch"},
        {"JumpNowhereFromNoFrame",
         "the image's code jumped to 0x10010, where no code is (access violation executing address 0x10010)",
         ", from no frame of the image that could be found"},
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    ExpectEndedCalls(image, rows, std::size(rows));
}

// A fault is dispatched through the image's handlers: the frame's own handler sees the access
// violation with its kind and address, and resumes the frame past the write; a C++ throw of the
// same thread afterwards still reaches its catch.
TEST(ImageCode, AFaultIsDispatchedThroughTheImagesOwnHandlers) {
    const auto faults = TestImage("faults.dll");
    const auto cleanups = TestImage("cleanups.dll");
    if (!faults || !cleanups) GTEST_SKIP() << test_support::kNoTestImage;
    ExecutedImage faulting(*faults);
    ExecutedImage throwing(*cleanups);
    ASSERT_TRUE(faulting.Ready()) << faulting.Error();
    ASSERT_TRUE(throwing.Ready()) << throwing.Error();
    struct Row {
        ExecutedImage& image;
        CallRow call;
    } rows[] = {
        {faulting, {"FaultTakenByItsHandler", static_cast<platform::HRESULT>(0xC0000005)}},
        {throwing, {"ThrowAtDepth2", 0x00C00012}},
        {faulting, {"FaultTakenByItsHandler", static_cast<platform::HRESULT>(0xC0000005)}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.call.exportName);
        std::string ended;
        EXPECT_EQ(CallExport(row.image, row.call.exportName, ended), row.call.result) << ended;
    }
}

// A walk that climbs out of a handler the dispatcher called goes on where the walk that called it
// stood, and says so in the flags the handlers see from there: a raise inside a dispatch's handler
// asks the raising frame's handler again with the nested-call flag (0x10); an unwind inside an
// unwind's handler goes on from the frame being unwound, whose handler is called again with the
// collided-unwind flag (0x40, beside unwinding 0x02), and reaches the second unwind's target.
TEST(ImageCode, AWalkOutOfAHandlerGoesOnWhereItsCallerStoodAndSaysSo) {
    const auto file = TestImage("unwinds.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    std::string ended;
    EXPECT_EQ(CallExport(image, "RaiseNested", ended), platform::E_UNEXPECTED);
    EXPECT_EQ(ended, "the image ended the call of RaiseNested: the image raised exception 0xE0000011, which none "
                     "of its frames handled");
    EXPECT_EQ(CallExport(image, "NestedFlags", ended), 0x10) << ended;
    // The flags Middle's handler saw, then the value the second unwind gave its target.
    EXPECT_EQ(CallExport(image, "UnwindCollided", ended), 0x4202) << ended;
}

// Vectored handlers are asked before any frame's handler, in the order their registrations put them,
// about raises and faults alike, and one that continues ends the dispatch; an image that is unloaded
// takes the handlers it left behind with it, so that a later fault does not call into where it was.
TEST(ImageCode, VectoredHandlersAreAskedBeforeTheFramesHandlers) {
    const auto unwinds = TestImage("unwinds.dll");
    const auto faults = TestImage("faults.dll");
    if (!unwinds || !faults) GTEST_SKIP() << test_support::kNoTestImage;
    std::string ended;
    {
        ExecutedImage image(*unwinds);
        ASSERT_TRUE(image.Ready()) << image.Error();
        EXPECT_EQ(CallExport(image, "VectoredBeforeFrames", ended), 0x1231244) << ended;
        EXPECT_EQ(CallExport(image, "LeaveAVectoredHandler", ended), platform::S_OK) << ended;
    }
    ExecutedImage image(*faults);
    ASSERT_TRUE(image.Ready()) << image.Error();
    EXPECT_EQ(CallExport(image, "FaultTakenByItsHandler", ended), static_cast<platform::HRESULT>(0xC0000005)) << ended;
}

// A served function handed a pointer it cannot read or write, or one into the loader's own memory
// (which is to the image as memory that is not there), raises the image's access violation, as
// Windows' own functions fault on one, on behalf of the image frame that called it: the image's handler
// sees the kind of access and the first address that could not be used (the image checks both and
// answers the code) and resumes its frame; where no handler takes it, the call ends naming the call's
// offset and the address.
TEST(ImageCode, APointerAServedFunctionCannotUseIsTheImagesAccessViolation) {
    const auto file = TestImage("handed.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const char* const taken[] = {
        "RaiseWithUnreadableArgumentsWatched",  // RaiseException's argument array, unmapped
        "CaptureIntoUnmappedWatched",           // RtlCaptureContext's context
        "CaptureIntoReadOnlyWatched",
        "UnwindWithUnreadableRecordWatched",    // RtlUnwindEx's record
        "UnwindWithReadOnlyRecordWatched",
        "CopyFromUnmappedWatched",              // memcpy, memmove and memset
        "CopyIntoReadOnlyWatched",
        "MoveFromUnmappedWatched",
        "FillReadOnlyWatched",
        "CopyIntoTheLoaderWatched",  // writable, but the loader's: memcpy, memset, a critical section
        "FillTheLoaderWatched",
        "SectionInTheLoaderWatched",
        "PathIntoASmallBlockWatched",   // GetModuleFileNameW's buffer: its size runs past a heap block
        "ValueIntoASmallBlockWatched",  // RegQueryValueExW's data
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    std::string ended;
    EXPECT_EQ(CallExport(image, "WriteWhereTheImageMay", ended), platform::S_OK) << ended;
    for (const char* name : taken) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CallExport(image, name, ended), static_cast<platform::HRESULT>(0xC0000005)) << ended;
    }
    for (const char* name : {"CopyFromUnmapped_", "RaiseWithUnreadableArguments_"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CallExport(image, name, ended), platform::E_UNEXPECTED);
        const std::string prefix = std::string("the image ended the call of ") + name +
                                   ": the image raised access violation (0xC0000005) in a function called from offset 0x";
        EXPECT_EQ(ended.substr(0, prefix.size()), prefix) << ended;
        EXPECT_TRUE(ended.ends_with(" of handed.dll, reading address 0x10010, which none of its frames handled")) << ended;
        EXPECT_EQ(CallExport(image, "Fine", ended), platform::S_OK) << ended;
    }
}

// A block freed twice, or one the allocator never gave, is heap corruption: the call ends as Windows
// ends such a process, naming it, and no handler of the image is asked; the image answers the next call.
TEST(ImageCode, ABlockFreedTwiceOrNeverGivenEndsTheCallAsHeapCorruption) {
    const auto file = TestImage("handed.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const struct {
        const char* exportName;
        const char* function;
    } rows[] = {
        {"FreeTaskBlockTwiceWatched", "CoTaskMemFree"},
        {"FreeTaskBlockNeverGivenWatched", "CoTaskMemFree"},
        {"ReallocateTaskBlockNeverGivenWatched", "CoTaskMemRealloc"},
        {"FreeHeapBlockTwiceWatched", "free"},
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.exportName);
        std::string ended;
        EXPECT_EQ(CallExport(image, row.exportName, ended), platform::E_UNEXPECTED);
        const std::string prefix = std::string("the image ended the call of ") + row.exportName + ": the image gave " +
                                   row.function + " the block 0x";
        EXPECT_EQ(ended.substr(0, prefix.size()), prefix) << ended;
        EXPECT_TRUE(ended.ends_with(", which the allocator never gave or had taken back: heap corruption (0xC0000374)"))
            << ended;
        EXPECT_EQ(CallExport(image, "WatchCalls", ended), 0) << ended;
        EXPECT_EQ(CallExport(image, "Fine", ended), platform::S_OK) << ended;
    }
}

// A jump into a served function with a return address where nothing is mapped, or where no code is
// (the stack), or into the host's code where the unwind rule reads through a register the image set
// to where nothing is mapped: the function's fault (its own check, or the C library's fault on the
// pointer) finds no image frame above the gate the function was entered by, and the call ends saying
// so, with the return address it was left (walking on into the host's frames once faulted).
TEST(ImageCode, AServedFunctionsFaultUnderADamagedStackEndsTheCallWithWhy) {
    const auto file = TestImage("handed.dll");
    if (!file) GTEST_SKIP() << test_support::kNoTestImage;
    const char* const enteredFromNowhere =
        "the image raised access violation (0xC0000005) in a served function entered from no frame of the image "
        "(its return address 0x";
    const EndedCallRow rows[] = {
        // memcpy's check of its source, and strlen's fault in the C library
        {"JumpIntoCopyReturningNowhere", enteredFromNowhere, " lies in no image), reading address 0x10010"},
        {"JumpIntoLengthReturningNowhere", enteredFromNowhere, " lies in no image), reading address 0x10010"},
        {"JumpIntoCopyReturningToTheStack", enteredFromNowhere, " lies in no image), reading address 0x10010"},
        {"JumpIntoLengthReturningToTheStack", enteredFromNowhere, " lies in no image), reading address 0x10010"},
        {"JumpIntoCopyReturningIntoTheHost", enteredFromNowhere, " lies in no image), reading address 0x10010"},
        {"JumpIntoLengthReturningIntoTheHost", enteredFromNowhere, " lies in no image), reading address 0x10010"},
    };
    ExecutedImage image(*file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    ExpectEndedCalls(image, rows, std::size(rows));
}

// Loads `file`, calls `exportName` and unloads it; 0 when the call returned `result`, else 1 with why
// on stderr. For the child processes below, where a test's checks do not reach the parent.
int CallOnce(const std::filesystem::path& file, const char* exportName, platform::HRESULT result) {
    ExecutedImage image(file);
    std::string ended;
    const platform::HRESULT got = image.Ready() ? CallExport(image, exportName, ended) : platform::E_UNEXPECTED;
    if (got == result) return 0;
    std::fprintf(stderr, "%s gave 0x%08X (%s%s)\n", exportName, static_cast<unsigned>(got), image.Error().c_str(),
                 ended.c_str());
    return 1;
}

int TouchRegistry() {
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, u"Software\\AfterTheFault", 0, nullptr, 0,
                                  platform::KEY_WRITE, nullptr, &key, nullptr) != platform::ERROR_SUCCESS) {
        std::fputs("the registry refused a key after the fault\n", stderr);
        return 1;
    }
    return platform::RegCloseKey(key) == platform::ERROR_SUCCESS ? 0 : 1;
}

// An import given a bad pointer faults while it holds the loader's lock or the registry's, and the
// fault ends the call, or the image's handler resumes it, past the import's frames: the lock is
// released all the same, so that unloading the image, loading another, and registry calls go on, on
// this thread and on another one. Each row
// runs in a child process whose alarm turns a wait for the lock into a failure.
TEST(ImageCodeDeathTest, AFaultInsideAnImportThatHoldsALockReleasesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto faults = TestImage("faults.dll");
    const auto cleanups = TestImage("cleanups.dll");
    if (!faults || !cleanups) GTEST_SKIP() << test_support::kNoTestImage;
    const CallRow rows[] = {
        {"BadNameToGetProcAddress", platform::E_UNEXPECTED},          // the loader's lock, reading the name
        {"BadHandleOutOfGetModuleHandleEx", platform::E_UNEXPECTED},  // the loader's lock, writing the handle
        {"BadDataToRegSetValue", platform::E_UNEXPECTED},             // the registry's lock, reading the data
        // The image's own handler takes the fault and resumes its frame above the import's.
        {"BadNameToGetProcAddressUnderHandler", static_cast<platform::HRESULT>(0xC0000005)},
    };
    for (const CallRow& row : rows) {
        SCOPED_TRACE(row.exportName);
        const auto run = [&] {
            alarm(10);
            int failed = CallOnce(*faults, row.exportName, row.result);
            failed |= CallOnce(*cleanups, "ThrowAtDepth1", 0x00C00001);
            failed |= TouchRegistry();
            std::thread other([&] {
                failed |= CallOnce(*cleanups, "ThrowAtDepth1", 0x00C00001);
                failed |= TouchRegistry();
            });
            other.join();
            std::_Exit(failed);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    }
}

// A jump by image code into the memory of the sanitizer's runtime (its headers, which hold no code) is
// the image's wild jump, which ends the call naming where it went, not a fault of the sanitizer's own.
TEST(ImageCode, AJumpIntoTheSanitizersMemoryEndsTheCall) {
    Dl_info runtime{};
    const void* within = __asan_report_present != nullptr ? reinterpret_cast<const void*>(__asan_report_present)
                                                          : reinterpret_cast<const void*>(&std::fputs);
    ASSERT_NE(dladdr(const_cast<void*>(within), &runtime), 0);
    static const void* target;
    target = runtime.dli_fbase;
    using Initializers = void(__attribute__((ms_abi)) *)(const void**, const void**);
    static const auto run = reinterpret_cast<Initializers>(image_loader::detail::FindAdapter("msvcrt.dll", "_initterm"));
    ASSERT_NE(run, nullptr);
    std::string reason;
    EXPECT_FALSE(image_loader::detail::CallInImageContext([](void*) { run(&target, &target + 1); }, nullptr, reason));
    char expected[96];
    std::snprintf(expected, sizeof expected, "the image's code jumped to 0x%llX, where no code is",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target)));
    EXPECT_TRUE(reason.starts_with(expected)) << reason;
}

// A fault of the loader's own code stays a crash, inside a call into an image (no image frame above
// it) and outside one after the handlers are in place: the fault handler hides none of our bugs.
TEST(ImageCodeDeathTest, AFaultInTheLoadersOwnCodeStaysACrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Not null, which the undefined-behaviour checks would catch first: unmapped all the same.
    static volatile int* volatile nowhere = reinterpret_cast<volatile int*>(16);
    struct Row {
        const char* what;
        void (*fault)();
    };
    const Row rows[] = {
        {"inside a call, in the loader's own frame",
         [] {
             std::string reason;
             static_cast<void>(image_loader::detail::CallInImageContext([](void*) { *nowhere = 1; }, nullptr, reason));
         }},
        {"outside any call, after one",
         [] {
             std::string reason;
             static_cast<void>(image_loader::detail::CallInImageContext([](void*) {}, nullptr, reason));
             *nowhere = 1;
         }},
    };
#if defined(__SANITIZE_ADDRESS__)
    const char* report = "AddressSanitizer: SEGV";  // the sanitizer's handler, which the loader's passes on to
#else
    const char* report = "";
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_DEATH(row.fault(), report);
    }
}

}  // namespace
}  // namespace image_loader_test
