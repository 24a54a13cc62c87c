// What the sanitizer runtime needs of a contained child in the sanitizer builds, so that its reports
// and its leak check arrive whole: the calls it makes to read the process's own maps and its symbols,
// and to stop the process's threads for the leak check. Nothing in the other builds.
#pragma once

#include <seccomp.h>

namespace regscript::containment {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

[[nodiscard]] bool AddSanitizerAllowance(scmp_filter_ctx filter);

}  // namespace regscript::containment
