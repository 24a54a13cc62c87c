// New hive files: the smallest valid hive, written byte by byte, and the keys of a SYSTEM hive added to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stores/hive_file.h"

namespace regscript {

inline constexpr std::size_t kHiveBaseBlockBytes = 4096;
inline constexpr std::size_t kHiveBinBytes = 4096;

// A hive of a base block and one bin holding the root key and its security cell (8 KiB in all). The
// base block records `fileName` (its last 31 characters) and `writtenAt` (a FILETIME) as the last write.
[[nodiscard]] std::string EmptyHiveBytes(std::u16string_view fileName, std::uint64_t writtenAt);

// The same hive with the keys of AddSystemSkeleton. False with `error` (never for a sound writer).
[[nodiscard]] bool SystemHiveBytes(std::u16string_view fileName, std::uint64_t writtenAt, std::string& bytes,
                                   std::string& error);

// Adds to an open hive what a SYSTEM hive of a fresh installation starts with: Select (Current, Default,
// LastKnownGood 1, Failed 0) and ControlSet001\Services\EventLog\System.
[[nodiscard]] bool AddSystemSkeleton(HiveFile& hive, std::string& error);

}  // namespace regscript
