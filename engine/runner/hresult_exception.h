// CHResultException: the one exception of the engine, carrying an HRESULT from a buffer helper to the
// operation that asked for the buffer, which catches it at once and returns the HRESULT.
#pragma once

#include "platform/win_api.h"

class CHResultException {
public:
    explicit CHResultException(platform::HRESULT result) : result(result) {}
    [[nodiscard]] platform::HRESULT Result() const { return result; }

private:
    platform::HRESULT result;
};
