// A hive's transaction logs: finding them beside the hive, recovering a dirty hive from them in memory
// (both log formats), and the bytes of a log written afresh for a commit. Nothing here writes a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace regscript {

enum class LogFormat { None, Old, New };  // Old = "DIRT" bitmap (file type 1), New = "HvLE" (file type 6)

// One log file beside a hive, opened by the caller (or by FindLogs) through the folder's descriptor;
// borrowed: the log code never closes or reopens it.
struct LogFile {
    std::string name;  // as found in the folder, for messages
    int descriptor = -1;  // open read-write (or read-only for a dry run)
    std::uint64_t size = 0;
};

// Finds the logs of `baseName` in the folder `folderDescriptor`: ".LOG1", ".LOG2", ".LOG" appended, in
// any case. A name in the exact case is taken first; without one, the one name that matches ignoring
// case is; two or more such names are refused (false with `error`), and so is a candidate that is a
// link or not a regular file. Each is opened with O_NOFOLLOW relative to the folder (read-write unless
// `readOnly`). Missing logs are absent from `logs`; the order is LOG1, LOG2, LOG. The caller owns the
// descriptors (also when false is returned: none is left open then).
[[nodiscard]] bool FindLogs(int folderDescriptor, const std::string& baseName, bool readOnly,
                            std::vector<LogFile>& logs, std::string& error);

// Reads the primary's bytes at a file offset; false past its end (the hive then grows with zeros).
using ReadPrimary = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;

using HivePage = std::array<std::uint8_t, 4096>;

struct Recovery {
    bool dirty = false;  // the primary needed recovery
    HivePage baseBlock{};  // the base block to use from now on (file type 0; both sequence numbers = N
                           // when recovered)
    std::uint32_t binsSize = 0;  // hive bins size after recovery
    std::uint32_t lastSequence = 0;  // N: the state the hive is now in
    std::map<std::uint32_t, HivePage> pages;  // recovered 4 KiB pages by offset from the first bin (a
                                              // multiple of 4096): they override the primary's bytes
    LogFormat format = LogFormat::None;  // format of the logs beside the hive (New when there are none)
    int logToRewrite = -1;  // index into `logs` of the .LOG1/.LOG2 log that the next commit rewrites
                            // (the one whose base block has the lower sequence number); -1 without one
    std::vector<std::string> notes;  // one line per log used or passed over, and per repaired bin
};

// Looks at the primary's base block (its first `baseBlockBytes` bytes, up to 4096) and, when it is
// dirty (checksum wrong or sequence numbers unequal), recovers from `logs` as Windows does. A clean
// primary gives dirty=false, its own base block and no pages (its logs are ignored), with `format` and
// `logToRewrite` still taken from the logs. A dirty hive that no log can bring to a known state gives
// false and one line in `error` naming `hiveName`, its sequence numbers and why each log could not be
// applied. Every field read from a file is checked before it is used; nothing is written.
[[nodiscard]] bool RecoverHive(const std::string& hiveName, const std::uint8_t* primaryBaseBlock,
                               std::size_t baseBlockBytes, const ReadPrimary& readPrimary,
                               const std::vector<LogFile>& logs, Recovery& recovery, std::string& error);

// A new-format log written afresh for a commit: the first 512 bytes of `baseBlock` (file type 6, both
// sequence numbers `sequence`, checksum recomputed), one entry numbered `sequence` holding `pages`
// (adjacent pages share one reference) with bins size `binsSize` and the base block's pending flag,
// then 512 zero bytes so that no older entry can follow. No pages give no entry.
[[nodiscard]] std::vector<std::uint8_t> BuildNewLog(const HivePage& baseBlock, std::uint32_t sequence,
                                                    std::uint32_t binsSize,
                                                    const std::map<std::uint32_t, HivePage>& pages);

// An old-format log: the first 512 bytes of `baseBlock` (file type 1, its secondary sequence number made
// equal to its primary one, checksum recomputed), "DIRT", the bitmap of the 512-byte pages of `binsSize`
// with all eight of each given 4 KiB page marked, padded to 512 bytes, then those pages.
[[nodiscard]] std::vector<std::uint8_t> BuildOldLog(const HivePage& baseBlock, std::uint32_t binsSize,
                                                    const std::map<std::uint32_t, HivePage>& pages);

}  // namespace regscript
