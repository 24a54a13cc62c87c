// Reading a whole module or image file, with the code the platform gives for each way opening a file
// fails: the one reader the data-file loads and the image loader share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_api.h"

namespace host {

// The code the platform gives when opening `path` fails with the C library's `number` (errno):
// ERROR_FILE_NOT_FOUND for a missing file in a folder that is there, ERROR_PATH_NOT_FOUND when a folder
// on the way is missing or is a file, ERROR_FILENAME_EXCED_RANGE for a name too long,
// ERROR_NOT_ENOUGH_MEMORY, and ERROR_ACCESS_DENIED otherwise (no right to it, a folder).
[[nodiscard]] platform::DWORD ErrorOfOpen(int number, const std::string& path);

// Reads the whole regular file at `path` into `bytes`. ERROR_SUCCESS, or the code above with `why` set
// to the line saying so ("cannot open PATH: No such file or directory"); a folder or another file that
// is not regular is ERROR_ACCESS_DENIED, as opening it as a module is on the platform.
[[nodiscard]] platform::DWORD ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why);

}  // namespace host
