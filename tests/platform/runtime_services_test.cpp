// Tests of the host task allocator, object creation, last error, critical sections and debug output.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

using namespace platform;

// Exercises small runtime services of the host: task memory, object creation, the last error,
// locks, debug output and text conversion. The fault hooks and the debugger flag stay set until
// they are changed, so the tests put them back, for memory in TearDown and otherwise in the test
// body. Memory checks compare with counts taken at the start of the test, so blocks that were
// already live do not matter.
class TaskAllocator : public testing::Test {
protected:
    void TearDown() override { host::SetAllocationFaultHook({}); }
};

TEST_F(TaskAllocator, CountsBlocksAndFrees) {
    const auto live = host::LiveTaskAllocations();
    const auto count = host::TaskAllocationCount();
    void* a = CoTaskMemAlloc(16);
    void* b = CoTaskMemRealloc(nullptr, 8);  // a null block is a plain allocation
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(host::LiveTaskAllocations(), live + 2);
    std::memcpy(a, "0123456789abcdef", 16);
    a = CoTaskMemRealloc(a, 4096);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::memcmp(a, "0123456789abcdef", 16), 0);
    EXPECT_EQ(host::LiveTaskAllocations(), live + 2);
    // This total counts allocation calls and does not fall: one alloc and two reallocs make 3. The
    // live count stays at 2 because growing a block replaces it.
    EXPECT_EQ(host::TaskAllocationCount(), count + 3);
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    // Freeing null must change nothing, or the live count below would not return to its start.
    CoTaskMemFree(nullptr);
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

TEST_F(TaskAllocator, FaultHookFailsAllocationsAndKeepsTheOldBlock) {
    const auto live = host::LiveTaskAllocations();
    void* block = CoTaskMemAlloc(8);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "kept", 5);
    std::size_t asked = 0;
    // The hook returns true to let a request through. It refers to a local variable, so it must
    // not be called after the test, and TearDown removes it.
    host::SetAllocationFaultHook([&asked](std::size_t size) {
        asked = size;
        return size < 100;
    });
    // 100 is the smallest size refused, since the hook demands less than 100.
    EXPECT_EQ(CoTaskMemAlloc(100), nullptr);
    EXPECT_EQ(asked, 100u);
    // A failed realloc leaves the old block and its content with the caller, who still has to free
    // it.
    EXPECT_EQ(CoTaskMemRealloc(block, 200), nullptr);
    EXPECT_STREQ(static_cast<const char*>(block), "kept");
    EXPECT_EQ(host::LiveTaskAllocations(), live + 1);
    CoTaskMemFree(block);
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

TEST(CoCreateInstance, FindsNoClass) {
    const CLSID classId{0x323, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    // Starts as a non-null value, so the null seen later shows that the failed call cleared it.
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // The null output pointer is reported instead of the unknown class, so it takes precedence.
    EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, nullptr), E_POINTER);
}

TEST(LastError, BelongsToTheThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // The new thread starts at 0 despite the error set outside, and the code it sets must not
    // reach the outer thread. Joining first makes sure it has been set before the check.
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }).join();
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Access denied is code 5, which goes into the low half below 0x8007.
    EXPECT_EQ(HResultFromLastError(), static_cast<HRESULT>(0x80070005u));
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION lock;
    ASSERT_EQ(InitializeCriticalSectionEx(&lock, 0, 0), TRUE);
    int counter = 0;
    // Entering twice would hang on a lock that is not recursive. The counter is a plain int, so
    // only the lock prevents lost updates, and two threads of 1000 passes must give 2000.
    auto work = [&] {
        for (int i = 0; i < 1000; ++i) {
            EnterCriticalSection(&lock);
            EnterCriticalSection(&lock);
            ++counter;
            LeaveCriticalSection(&lock);
            LeaveCriticalSection(&lock);
        }
    };
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(counter, 2000);
    DeleteCriticalSection(&lock);
}

TEST(CriticalSection, FaultHookFailsInitialisationWithItsCode) {
    // The hook's return value becomes the last error of the failed initialisation. An empty hook
    // then restores normal behaviour, and only the lock that was really initialised is deleted.
    host::SetCriticalSectionFaultHook([] { return ERROR_NOT_ENOUGH_MEMORY; });
    CRITICAL_SECTION lock;
    SetLastError(0);
    EXPECT_EQ(InitializeCriticalSectionEx(&lock, 0, 0), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    host::SetCriticalSectionFaultHook({});
    ASSERT_EQ(InitializeCriticalSectionEx(&lock, 0, 0), TRUE);
    DeleteCriticalSection(&lock);
}

TEST(Debugging, PresenceFollowsTheControlAndOutputIsCollected) {
    EXPECT_EQ(IsDebuggerPresent(), FALSE);
    host::SetDebuggerPresent(true);
    EXPECT_EQ(IsDebuggerPresent(), TRUE);
    host::SetDebuggerPresent(false);
    (void)host::TakeDebugOutput();
    OutputDebugStringW(u"ERROR : caf\u00E9\n");
    OutputDebugStringW(nullptr);
    OutputDebugStringW(u"two");
    // The pieces are joined without a separator, null adds nothing, and the text comes back as
    // UTF-8, so the accented letter takes two bytes. Taking the output also empties it.
    EXPECT_EQ(host::TakeDebugOutput(), "ERROR : caf\xC3\xA9\ntwo");
    EXPECT_EQ(host::TakeDebugOutput(), "");
}

TEST(UtfConversion, RoundTripsAndReplacesMalformedInput) {
    // The last character takes four bytes in UTF-8 and a pair of units in UTF-16, so both
    // directions cover pairs.
    EXPECT_EQ(host::Utf16FromUtf8("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
    EXPECT_EQ(host::Utf8FromUtf16(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Each byte of a malformed sequence is replaced on its own: two overlong bytes and three
    // surrogate bytes give five replacement characters.
    EXPECT_EQ(host::Utf16FromUtf8("\xC0\xAF" "\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");  // overlong, surrogate
    EXPECT_EQ(host::Utf16FromUtf8("\xE2\x82"), u"\uFFFD\uFFFD");  // cut short
    // A high surrogate without its partner becomes one replacement character, three bytes in
    // UTF-8.
    EXPECT_EQ(host::Utf8FromUtf16(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
