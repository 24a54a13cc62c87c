// Private to the host layer: a module's path copied into a caller's buffer the way the platform's
// module file name functions copy it, shared by the host library's and the executed image's.
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/win_api.h"

namespace host::detail {

// Copies `path` and its terminator into `buffer` (`units` units) when the path is shorter than the
// buffer, and returns true. Otherwise cuts it to the buffer, still terminated (nothing is written to a
// buffer of 0 units), and returns false: the caller reports the buffer's size and
// ERROR_INSUFFICIENT_BUFFER.
inline bool CopyModulePath(std::u16string_view path, char16_t* buffer, platform::DWORD units) {
    if (path.size() < units) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = u'\0';
        return true;
    }
    if (units > 0) {
        std::copy_n(path.begin(), units - 1, buffer);
        buffer[units - 1] = u'\0';
    }
    return false;
}

}  // namespace host::detail
