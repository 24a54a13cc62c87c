// The key-delete entry point, looked up in the loaded registry module and cached for the process.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

// RegDeleteKeyExW of the already loaded "Advapi32.dll", or null when the module or the export is absent.
// A call that finds no answer cached looks it up (so concurrent first calls may each do so); once the
// first answer is stored, every call on any thread returns it.
[[nodiscard]] platform::RegDeleteKeyExWFunction KeyDeleteEntry();

// How many lookups this process has made (one, or one per concurrent first call), so tests can see that
// the answer is cached.
[[nodiscard]] std::uint32_t KeyDeleteEntryLookupCount();
