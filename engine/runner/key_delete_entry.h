// The key-delete entry point, looked up in the loaded registry module once per process.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

// RegDeleteKeyExW of the already loaded "Advapi32.dll", or null when the module or the export is absent.
// The first call looks it up; every later call, on any thread, returns that first answer.
[[nodiscard]] platform::RegDeleteKeyExWFunction KeyDeleteEntry();

// How many lookups this process has made (0 or 1), so tests can see the answer is cached.
[[nodiscard]] std::uint32_t KeyDeleteEntryLookupCount();
