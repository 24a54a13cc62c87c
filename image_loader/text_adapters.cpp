// KERNEL32.dll and USER32.dll text functions: the host's stepping, comparison and conversion, and the
// UTF-16 to 8-bit conversion the C runtime links.
#include <array>
#include <string>

#include "platform/host/host_control.h"
#include "image_loader/image_adapters.h"
#include "platform/host/unaligned_text.h"

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr UINT kCodePageWindows1252 = 1252;

// Every unit the 8-bit code page holds as the same number (ASCII and Latin-1 letters); others become '?'.
char NarrowUnit(char16_t unit, bool& usedDefault) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
    usedDefault = true;
    return '?';
}

IMAGE_API int WideToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR wide, int wideCount, char* bytes, int byteCount,
                              const char* /*defaultChar*/, BOOL* usedDefault) {
    const bool utf8 = codePage == CP_UTF8;
    if ((!utf8 && codePage != CP_ACP && codePage != CP_THREAD_ACP && codePage != kCodePageWindows1252) ||
        wide == nullptr || wideCount == 0 || wideCount < -1 || byteCount < 0 || (bytes == nullptr && byteCount != 0)) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (bytes != nullptr) CheckImageWritable(bytes, static_cast<std::size_t>(byteCount));
    // Copied out, as the image's text may lie at any address.
    const std::u16string input = host::detail::CopyUnits(
        wide, wideCount == -1 ? host::detail::UnitCount(wide) + 1 : static_cast<std::size_t>(wideCount));
    std::string output;
    bool defaulted = false;
    if (utf8) {
        output = host::Utf8FromUtf16(input);
    } else {
        for (const char16_t unit : input) output.push_back(NarrowUnit(unit, defaulted));
    }
    if (usedDefault != nullptr) *usedDefault = defaulted ? TRUE : FALSE;
    if (byteCount == 0) return static_cast<int>(output.size());
    if (output.size() > static_cast<std::size_t>(byteCount)) {
        SetImageLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    output.copy(bytes, output.size());
    return static_cast<int>(output.size());
}

// The code pages served have no lead bytes.
IMAGE_API BOOL DbcsLeadByteEx(UINT /*codePage*/, BYTE /*byte*/) { return FALSE; }

}  // namespace

std::span<const Adapter> TextAdapters() {
    static const std::array kAdapters{
        Bridge<&CharNextW>("CharNextW"),
        Bridge<&lstrcmpiW>("lstrcmpiW"),
        Bridge<&MultiByteToWideChar>("MultiByteToWideChar"),
        Own("WideCharToMultiByte", &WideToMultiByte),
        Own("IsDBCSLeadByteEx", &DbcsLeadByteEx),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
