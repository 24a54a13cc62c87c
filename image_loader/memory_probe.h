// Probes of whether this thread can read or write memory without faulting, for the served functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace image_loader::detail {

// True when every byte of [address, address + size) can be read (written) now; false with `bad` the
// first address that cannot. A range that runs past the top of the address space cannot.
[[nodiscard]] bool CanRead(const void* address, std::size_t size, std::uintptr_t& bad);
[[nodiscard]] bool CanWrite(void* address, std::size_t size, std::uintptr_t& bad);

// For the fault handler: true when the fault in `context` (a ucontext_t) is a probe's touch, which
// then resumes at the probe's exit, answering that the touched address cannot be used.
[[nodiscard]] bool ResumeFaultedProbe(void* context);

}  // namespace image_loader::detail
