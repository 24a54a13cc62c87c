// The gate an image enters served functions through, so that none of the loader's own addresses stays
// where the image's code can pick it up after a served function returned.
#pragma once

#include <cstdint>

namespace image_loader::detail {

// The address the image is given for `adapter`: one of the gate's entries, which calls the adapter with
// the caller's arguments (the four in registers and sixteen on the stack) and, when it returns, clears
// the stack below the caller's frame that the adapter used and every volatile register but the result.
// A damaged image that returns through a stale slot, or calls through a leftover register, then finds
// zero, not an address inside the loader. Entries that capture their caller's registers themselves
// (raising, unwinding, capturing a context) are given as they are.
[[nodiscard]] const void* GatedEntry(const void* adapter);

// The lowest address of this thread's stack that the gate may clear; set for the thread before its
// first call into an image. Zero: the gate clears nothing.
void SetGateStackLow(std::uintptr_t low);

}  // namespace image_loader::detail
