// Private to the host layer: runs a function body so that running out of memory becomes the
// platform's failure result instead of an exception leaving the platform call.
#pragma once

#include <new>

#include "platform/win_api.h"

namespace host::detail {

template <typename Result, typename Body>
Result FailOnOutOfMemory(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
        return failure;
    }
}

}  // namespace host::detail
