// The bytes the host registry holds per key and per value for a tree of 10^6 keys, from the C
// library's count of bytes in use (block headers and rounding included).
#include <malloc.h>

#include <string>

#include "bench/bench_cases.h"
#include "bench/script_generators.h"
#include "platform/host/host_control.h"

namespace bench {
namespace {

constexpr std::size_t kKeys = 1'000'000;

// Small blocks from the heap and large ones mapped on their own.
std::size_t BytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

platform::LSTATUS OpenTop(platform::HKEY* top) {
    return platform::RegOpenKeyExW(platform::HKEY_CURRENT_USER, u"BenchTree", 0, platform::KEY_READ | platform::KEY_WRITE, top);
}

// Sets one REG_DWORD value "Count" on every key of the wide tree below `top`.
platform::LSTATUS SetOneValueEach(platform::HKEY top) {
    const platform::DWORD data = 1;
    const auto* bytes = reinterpret_cast<const platform::BYTE*>(&data);
    platform::LSTATUS status = platform::RegSetValueExW(top, u"Count", 0, platform::REG_DWORD, bytes, sizeof data);
    char16_t name[16];
    for (platform::DWORD index = 0; status == 0; ++index) {
        platform::DWORD units = 16;
        if (platform::RegEnumKeyExW(top, index, name, &units, nullptr, nullptr, nullptr, nullptr) != 0) break;
        platform::HKEY child = nullptr;
        status = platform::RegOpenKeyExW(top, name, 0, platform::KEY_WRITE, &child);
        if (status == 0) status = platform::RegSetValueExW(child, u"Count", 0, platform::REG_DWORD, bytes, sizeof data);
        if (child != nullptr) static_cast<void>(platform::RegCloseKey(child));
    }
    return status;
}

MemoryRow Measure(TreeShape shape) {
    host::ResetRegistry();
    malloc_trim(0);
    MemoryRow row;
    row.shape = ShapeName(shape);
    row.keys = kKeys;
    const std::size_t empty = BytesInUse();
    if (CreateKeyTree(platform::HKEY_CURRENT_USER, u"BenchTree", kKeys, shape) != 0) return row;
    const std::size_t withKeys = BytesInUse();
    platform::HKEY top = nullptr;
    if (OpenTop(&top) != 0) return row;
    // Values go on the wide trees' keys only: enumerating the fan-out tree would measure the walk.
    platform::LSTATUS status = shape != TreeShape::Fanout10 ? SetOneValueEach(top) : 0;
    static_cast<void>(platform::RegCloseKey(top));
    const std::size_t withValues = BytesInUse();
    row.bytesPerKey = static_cast<double>(withKeys - empty) / static_cast<double>(kKeys);
    if (shape != TreeShape::Fanout10 && status == 0) {
        row.bytesPerValue = static_cast<double>(withValues - withKeys) / static_cast<double>(kKeys);
    }
    host::ResetRegistry();
    return row;
}

}  // namespace

std::vector<MemoryRow> RunRegistryMemoryReport() {
    return {Measure(TreeShape::Wide), Measure(TreeShape::Shuffled), Measure(TreeShape::Fanout10)};
}

}  // namespace bench
