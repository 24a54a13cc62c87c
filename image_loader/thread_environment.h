// The thread environment an image's code expects: a thread block per calling thread reached through
// GS, its last error and thread-local slots, and calls into an image that the image can end early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

extern "C" {
// Calls the image's function `target` with four arguments under the Windows convention, through a
// frame that saves this side's non-volatile registers (RBX, RBP, RSI, RDI, R12-R15, XMM6-XMM15) and
// stack pointer and restores them afterwards, whatever the callee left in them. A callee that returns
// with its stack pointer moved ends the call into the image, saying so. Gives RAX.
std::uint64_t vorlen_call_image(const void* target, std::uint64_t first, std::uint64_t second,
                                std::uint64_t third, std::uint64_t fourth);
}

namespace image_loader::detail {

template <typename Argument>
std::uint64_t ImageArgument(Argument argument) {
    if constexpr (std::is_null_pointer_v<Argument>) {
        return 0;
    } else if constexpr (std::is_pointer_v<Argument>) {
        return reinterpret_cast<std::uintptr_t>(argument);
    } else {
        return static_cast<std::uint64_t>(argument);
    }
}

// Every call of our code into image code goes through here: the image's function at `target` with up
// to four integer or pointer arguments; RAX as the callee left it.
template <typename... Arguments>
std::uint64_t CallImage(const void* target, Arguments... arguments) {
    static_assert(sizeof...(Arguments) <= 4);
    const std::uint64_t slots[4] = {ImageArgument(arguments)...};
    return vorlen_call_image(target, slots[0], slots[1], slots[2], slots[3]);
}

// Forgets the frames of vorlen_call_image that a jump to another frame (an installed context) leaves,
// innermost first while `left(frame address)` says so.
void LeaveImageCallFrames(bool (*left)(std::uintptr_t frame, const void* jump), const void* jump);

// Offsets in the thread and process blocks that image code or the loader reads.
inline constexpr std::size_t kTebStackBase = 0x08;
inline constexpr std::size_t kTebStackLimit = 0x10;
inline constexpr std::size_t kTebSelf = 0x30;
inline constexpr std::size_t kTebProcessId = 0x40;
inline constexpr std::size_t kTebThreadId = 0x48;
inline constexpr std::size_t kTebTlsPointer = 0x58;
inline constexpr std::size_t kTebPeb = 0x60;
inline constexpr std::size_t kTebLastError = 0x68;
inline constexpr std::size_t kTebTlsSlots = 0x1480;  // 64 slots of TlsAlloc
inline constexpr std::size_t kTebSize = 0x2000;
inline constexpr std::size_t kPebImageBase = 0x10;
inline constexpr std::size_t kPebProcessHeap = 0x30;

// Slots of TlsAlloc and of images' static thread-local storage.
inline constexpr std::size_t kTlsSlotCount = 64;
inline constexpr std::size_t kImageTlsSlotCount = 64;

class ThreadBlock {
public:
    ThreadBlock();
    ThreadBlock(const ThreadBlock&) = delete;
    ThreadBlock& operator=(const ThreadBlock&) = delete;
    ~ThreadBlock();

    [[nodiscard]] void* Address() { return block; }
    [[nodiscard]] std::uint32_t& LastError();
    [[nodiscard]] void*& TlsSlot(std::size_t index);
    // The thread's copy of the static thread-local data of the image in `slot`, or null.
    [[nodiscard]] void*& ImageTls(std::size_t slot) { return imageTls[slot]; }
    [[nodiscard]] std::uint32_t ThreadId() const { return threadId; }
    // The thread's stack, [low, high), as found when the block was made; kept apart from the block,
    // which image code may write.
    [[nodiscard]] std::uintptr_t StackLow() const { return stackLow; }
    [[nodiscard]] std::uintptr_t StackHigh() const { return stackHigh; }

private:
    unsigned char* block;
    void** imageTls;
    std::uint32_t threadId;
    std::uintptr_t stackLow = 0;
    std::uintptr_t stackHigh = 0;
};

// The end of the stack or block, of a thread that has a block now, that holds `address`; zero when
// none does.
[[nodiscard]] std::uintptr_t ThreadsStackOrBlockEnd(std::uintptr_t address);

// This thread's block, made on first use and freed when the thread ends.
[[nodiscard]] ThreadBlock& CurrentThreadBlock();

// Called in a thread that is ending, after its last call into any image and before its block is freed.
using ThreadExitHook = void (*)(ThreadBlock& block);
void SetThreadExitHook(ThreadExitHook hook);

// Runs `body(context)` with GS pointing at this thread's block and the loader's signal stack and fault
// handlers in place, restoring GS and the signal stack afterwards. True when the
// body returned; false when the image ended the call (EndImageCall), with the reason in `reason`.
// Nested calls (an adapter calling back into the image) keep the GS of the outer call.
[[nodiscard]] bool CallInImageContext(void (*body)(void* context), void* context, std::string& reason);

// The dispatcher's record of the handler calls in progress in the innermost call into an image on
// this thread: empty at the start of each call, as it was before the call once the call is over.
[[nodiscard]] void*& DispatchActivations();

// True while this thread runs inside a call into an image (CallInImageContext).
[[nodiscard]] bool InsideImageCall();

// Ends the innermost call into an image on this thread; the call reports `reason`. Outside any call
// the process is ended, since there is no caller left to report to.
[[noreturn]] void EndImageCall(const char* reason);

}  // namespace image_loader::detail
