// CScriptBuffer: creation, growth by doubling within signed 32-bit counts, and handing over the text.
#include "engine/runner/script_buffer.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::int64_t kMaxUnits = INT32_MAX;
// Doubling a capacity above this would leave the signed 32-bit range.
constexpr int kMaxDoublableCapacity = 0x3FFFFFFF;
constexpr int kSmallTextCapacity = 1000;
constexpr std::int64_t kSmallCapacityBelow = 100;

[[noreturn]] void ThrowOutOfMemory() { throw CHResultException(platform::E_OUTOFMEMORY); }

std::size_t BytesFor(int units) { return static_cast<std::size_t>(units) * sizeof(char16_t); }

int InitialCapacity(std::size_t sourceUnits) {
    // Checked before doubling, so that a length too large for a signed count cannot wrap into a small one.
    if (sourceUnits > static_cast<std::size_t>(kMaxUnits / 2)) ThrowOutOfMemory();
    const std::int64_t doubled = 2 * static_cast<std::int64_t>(sourceUnits);
    return doubled < kSmallCapacityBelow ? kSmallTextCapacity : static_cast<int>(doubled);
}

// The units needed for `length` units plus `count` more plus the terminator, within a signed 32-bit count.
int NeededUnits(int length, std::size_t count) {
    if (count > static_cast<std::size_t>(kMaxUnits)) ThrowOutOfMemory();
    const std::int64_t needed = static_cast<std::int64_t>(length) + static_cast<std::int64_t>(count) + 1;
    if (needed > kMaxUnits) ThrowOutOfMemory();
    return static_cast<int>(needed);
}

int DoubledCapacity(int capacity, int needed) {
    while (needed >= capacity) {
        if (capacity > kMaxDoublableCapacity) ThrowOutOfMemory();
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

CScriptBuffer::CScriptBuffer(std::size_t sourceUnits) {
    const int initial = InitialCapacity(sourceUnits);
    data = static_cast<char16_t*>(platform::CoTaskMemAlloc(BytesFor(initial)));
    if (data == nullptr) ThrowOutOfMemory();
    capacity = initial;
    data[0] = u'\0';
}

CScriptBuffer::~CScriptBuffer() { platform::CoTaskMemFree(data); }

void CScriptBuffer::AppendGrowing(const char16_t* units, std::size_t count) {
    const int needed = NeededUnits(length, count);
    if (needed >= capacity) {
        const int grown = DoubledCapacity(capacity, needed);
        void* moved = platform::CoTaskMemRealloc(data, BytesFor(grown));
        if (moved == nullptr) ThrowOutOfMemory();
        data = static_cast<char16_t*>(moved);
        capacity = grown;
    }
    if (count != 0) std::memcpy(data + length, units, count * sizeof(char16_t));
    length += static_cast<int>(count);
    data[length] = u'\0';
}

char16_t* CScriptBuffer::Release() {
    char16_t* text = data;
    data = nullptr;
    length = 0;
    capacity = 0;
    return text;
}
