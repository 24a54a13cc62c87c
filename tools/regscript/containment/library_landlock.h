// The files a host library's loading may open, as a Landlock ruleset: the library itself, the system's
// library folders and the loader's cache, for reading and mapping; nothing else, and nothing written.
#pragma once

#include <string>

namespace regscript::containment {

// Restricts this process for good; false with `why` when the kernel has no Landlock or refuses.
[[nodiscard]] bool RestrictFilesToLibraryLoading(const std::string& library, std::string& why);

}  // namespace regscript::containment
