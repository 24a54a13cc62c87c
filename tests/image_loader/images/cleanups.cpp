// A small C++ image whose exports throw through frames with destructors and catch what they threw:
// each destructor records its frame's number, and the catch returns what was recorded.
#include <cstdint>

namespace {

// Each destructor that ran, innermost first, as hex digits: depth 3 records 0x123.
volatile std::uint32_t trace;

struct Recorder {
    std::uint32_t id;
    ~Recorder() { trace = trace << 4 | id; }
};

struct Thrown {
    int value;
};

__attribute__((noinline)) void ThrowFrom(int depth) {
    if (depth == 0) throw Thrown{depth};
    const Recorder recorder{static_cast<std::uint32_t>(depth)};
    ThrowFrom(depth - 1);
    trace = 0xBAD;  // never reached: keeps the call out of the tail position
}

// 0x00C00000 with the recorded destructors when the catch is reached; 0x80004005 when the throw
// came back without the catch.
long CatchFrom(int depth) {
    trace = 0;
    try {
        ThrowFrom(depth);
    } catch (const Thrown& thrown) {
        return static_cast<long>(0x00C00000u | trace) + thrown.value;
    }
    return static_cast<long>(0x80004005u);
}

}  // namespace

extern "C" {
__declspec(dllexport) long ThrowAtDepth0() { return CatchFrom(0); }
__declspec(dllexport) long ThrowAtDepth1() { return CatchFrom(1); }
__declspec(dllexport) long ThrowAtDepth2() { return CatchFrom(2); }
__declspec(dllexport) long ThrowAtDepth3() { return CatchFrom(3); }
}
