// A CharNextW that also steps over the combining marks behind a character, as Windows' does; linked
// into the stepping test executables, where it takes the place of the host library's for every caller.
#include "platform/win_api.h"

namespace platform {
namespace {

bool IsCombiningMark(char16_t unit) { return unit >= 0x0300 && unit <= 0x036F; }
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

LPWSTR CharNextW(LPCWSTR position) {
    if (position == nullptr || *position == u'\0') return const_cast<LPWSTR>(position);
    const char16_t* next = position + (IsHighSurrogate(position[0]) && IsLowSurrogate(position[1]) ? 2 : 1);
    while (IsCombiningMark(*next)) ++next;
    return const_cast<LPWSTR>(next);
}

}  // namespace platform
