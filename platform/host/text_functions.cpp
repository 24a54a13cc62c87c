// Host text functions: character stepping, case-insensitive comparison, 8-bit to UTF-16 conversion
// (Windows-1252 and UTF-8) and decimal text to unsigned 32-bit numbers.
#include <cstdint>
#include <string_view>

#include "platform/host/case_folding.h"
#include "platform/host/unaligned_text.h"
#include "platform/host/utf_codec.h"
#include "platform/win_api.h"

namespace platform {
namespace {

using host::detail::UnitAt;

constexpr UINT kCodePageWindows1252 = 1252;

// Windows-1252 bytes 0x80..0x9F; the five bytes it leaves undefined map to the control unit of the same value.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t FromWindows1252(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

using host::case_folding::LocaleFoldSmall;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// Counts (and, when `out` is given, writes) the UTF-16 units of `bytes` in the code page.
template <typename Emit>
void ConvertBytes(UINT codePage, std::string_view bytes, Emit&& emit) {
    if (codePage == CP_UTF8) {
        for (std::size_t at = 0; at < bytes.size();) {
            host::detail::EncodeUtf16(host::detail::DecodeUtf8(bytes, at), emit);
        }
        return;
    }
    for (const char byte : bytes) emit(FromWindows1252(static_cast<unsigned char>(byte)));
}

bool IsSupportedCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == kCodePageWindows1252 ||
           codePage == CP_UTF8;
}

}  // namespace

// The wide strings these take may lie at any address (unaligned_text.h).
LPWSTR CharNextW(LPCWSTR position) {
    if (position == nullptr || UnitAt(position, 0) == u'\0') return const_cast<LPWSTR>(position);
    const bool pair =
        host::detail::IsHighSurrogate(UnitAt(position, 0)) && host::detail::IsLowSurrogate(UnitAt(position, 1));
    return const_cast<LPWSTR>(position + (pair ? 2 : 1));
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (std::size_t at = 0;; ++at) {
        const char16_t left = LocaleFoldSmall(UnitAt(a, at));
        const char16_t right = LocaleFoldSmall(UnitAt(b, at));
        if (left != right) return left < right ? -1 : 1;
        if (left == u'\0') return 0;
    }
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR buffer,
                        int bufferUnits) {
    if (!IsSupportedCodePage(codePage) || bytes == nullptr || byteCount == 0 || byteCount < -1 ||
        bufferUnits < 0 || (bufferUnits > 0 && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // A count of -1 means "up to and including the terminating NUL".
    const std::string_view input =
        byteCount == -1 ? std::string_view(bytes, std::char_traits<char>::length(bytes) + 1)
                        : std::string_view(bytes, static_cast<std::size_t>(byteCount));
    std::size_t needed = 0;
    ConvertBytes(codePage, input, [&needed](char16_t) { ++needed; });
    if (bufferUnits == 0) return static_cast<int>(needed);
    if (needed > static_cast<std::size_t>(bufferUnits)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::size_t written = 0;
    ConvertBytes(codePage, input, [&](char16_t unit) { host::detail::PutUnit(buffer, written++, unit); });
    return static_cast<int>(written);
}

HRESULT VarUI4FromStr(LPCWSTR text, LCID /*locale*/, ULONG /*flags*/, ULONG* result) {
    if (text == nullptr) return E_INVALIDARG;
    if (result == nullptr) return E_POINTER;
    std::size_t at = 0;
    while (IsBlank(UnitAt(text, at))) ++at;
    bool negative = false;
    if (UnitAt(text, at) == u'+' || UnitAt(text, at) == u'-') negative = UnitAt(text, at++) == u'-';
    std::uint64_t value = 0;
    bool tooLarge = false;
    const std::size_t digits = at;
    for (; UnitAt(text, at) >= u'0' && UnitAt(text, at) <= u'9'; ++at) {
        value = value * 10 + static_cast<std::uint64_t>(UnitAt(text, at) - u'0');
        if (value > 0xFFFFFFFFu) {
            tooLarge = true;
            value = 0xFFFFFFFFu + std::uint64_t{1};  // keeps the product from wrapping on long inputs
        }
    }
    const bool anyDigit = at != digits;
    while (IsBlank(UnitAt(text, at))) ++at;
    if (!anyDigit || UnitAt(text, at) != u'\0') return DISP_E_TYPEMISMATCH;
    if (tooLarge || (negative && value != 0)) return DISP_E_OVERFLOW;
    *result = static_cast<ULONG>(value);
    return S_OK;
}

}  // namespace platform
