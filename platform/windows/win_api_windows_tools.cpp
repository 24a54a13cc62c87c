// The part of the Windows pass-through that only tools and tests call: reading values back, formatting
// messages, setting the last error. The library calls none of it, so its link never takes this object
// and the library does not import these functions.
#include "platform/win_api.h"
#include "platform/windows/native_types.h"

#include <cstdarg>

namespace platform {

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    return ::RegQueryValueExW(Native(key), Native(valueName), Native(reserved), Native(type), data, Native(size));
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataLength) {
    return ::RegEnumValueW(Native(key), index, Native(valueName), Native(valueNameLength), Native(reserved),
                           Native(type), data, Native(dataLength));
}

// The argument array is always passed as one, whatever the caller's flags say.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     const DWORD_PTR* arguments) {
    const DWORD arrayFlag = arguments != nullptr ? FORMAT_MESSAGE_ARGUMENT_ARRAY : 0;
    return ::FormatMessageW(flags | arrayFlag, source, messageId, languageId, Native(buffer), size,
                            reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
}

void SetLastError(DWORD code) { ::SetLastError(code); }

}  // namespace platform
