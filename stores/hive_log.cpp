// A hive's transaction logs: found beside the hive, read with every field checked against the bytes it
// lies in, and applied in memory over the primary's bins as Windows applies them when it loads a hive.
#include "stores/hive_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "platform/host/file_path.h"
#include "platform/host/hex_text.h"
#include "platform/host/little_endian.h"
#include "stores/descriptors.h"
#include "stores/hive_format.h"
#include "stores/marvin32.h"

namespace regscript {
namespace {

namespace fmt = hive_format;
using host::little_endian::Load;
using host::little_endian::Store;

// A log's own base block: the first 512 bytes of the writer's base block.
constexpr std::size_t kLogHeaderBytes = fmt::kBaseBlockHeaderBytes;

// New format: entries from offset 512, each on a 512-byte boundary.
constexpr std::uint8_t kEntrySignature[4] = {'H', 'v', 'L', 'E'};
constexpr std::size_t kEntrySizeAt = 4;
constexpr std::size_t kEntryFlagsAt = 8;
constexpr std::size_t kEntrySequenceAt = 12;
constexpr std::size_t kEntryBinsSizeAt = 16;
constexpr std::size_t kEntryPageCountAt = 20;
constexpr std::size_t kEntryHash1At = 24;
constexpr std::size_t kEntryHash2At = 32;
constexpr std::size_t kEntryHeaderBytes = 40;
constexpr std::size_t kReferenceBytes = 8;
constexpr std::size_t kEntryAlignment = 512;

// Old format: "DIRT", a bitmap of 512-byte pages, then those pages.
constexpr std::uint8_t kDirtySignature[4] = {'D', 'I', 'R', 'T'};
constexpr std::size_t kOldPageBytes = 512;

constexpr std::uint32_t kPageBytes = fmt::kPageBytes;

// How far a bin's start or end is looked for from a page inside it: bins are far smaller in practice,
// and the bound keeps a damaged hive's search short.
constexpr std::uint32_t kMaxBinScanPages = 4096;

// Sequence numbers wrap: `a` is after `b` when it is less than 2^31 ahead.
bool After(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

bool NameEndsWith(const std::string& name, const std::string& suffix) {
    if (name.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[name.size() - suffix.size() + i]);
        if (std::tolower(c) != std::tolower(static_cast<unsigned char>(suffix[i]))) return false;
    }
    return true;
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && NameEndsWith(a, b);
}

// ----- Finding the logs ---------------------------------------------------------------------------

constexpr const char* kLogSuffixes[] = {".LOG1", ".LOG2", ".LOG"};

// Opens `name` in the folder without following a link and without blocking on a device or pipe; the
// descriptor is kept only for a regular file.
bool OpenLog(int folder, const std::string& name, bool readOnly, LogFile& log, std::string& error) {
    const int descriptor = OpenInFolder(folder, name, readOnly ? O_RDONLY : O_RDWR);
    if (descriptor < 0) {
        error = name + (errno == ELOOP   ? ": the log is a link, which is not followed"
                        : errno == EISDIR ? ": the log is not a regular file"
                                          : ": " + std::string(std::strerror(errno)));
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = name + ": the log is not a regular file";
        ::close(descriptor);
        return false;
    }
    log = LogFile{name, descriptor, static_cast<std::uint64_t>(status.st_size)};
    return true;
}

// The folder's names, read once when a log is not there in the exact case.
bool FolderNames(int folder, std::optional<std::vector<std::string>>& names, std::string& error) {
    if (names) return true;
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = listing < 0 ? nullptr : ::fdopendir(listing);
    if (directory == nullptr) {
        error = std::string("the hive's folder cannot be listed: ") + std::strerror(errno);
        if (listing >= 0) ::close(listing);
        return false;
    }
    names.emplace();
    while (const dirent* entry = ::readdir(directory)) names->emplace_back(entry->d_name);
    ::closedir(directory);
    return true;
}

// The name of one log in the folder: the exact one, else the one that differs only in case; empty when
// there is none.
bool FindLogName(int folder, const std::string& wanted, std::optional<std::vector<std::string>>& names,
                 std::string& found, std::string& error) {
    found.clear();
    struct stat status {};
    if (::fstatat(folder, wanted.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        found = wanted;
        return true;
    }
    if (errno != ENOENT) {
        error = wanted + ": " + std::strerror(errno);
        return false;
    }
    if (!FolderNames(folder, names, error)) return false;
    for (const std::string& name : *names) {
        if (!SameIgnoringAsciiCase(name, wanted)) continue;
        if (!found.empty()) {
            error = "two logs differ only in case: " + found + " and " + name;
            return false;
        }
        found = name;
    }
    return true;
}

// ----- Reading a log -------------------------------------------------------------------------------

// Reads `size` bytes at `offset` of the log, all within the size it was found with.
bool ReadLog(const LogFile& log, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    return offset <= log.size && size <= log.size - offset && ReadAt(log.descriptor, offset, out, size);
}

enum class LogRole { Pair, Single };

struct LogHeader {
    const LogFile* file = nullptr;
    std::string shown;  // the log as messages name it: beside the hive as the caller names it
    LogRole role = LogRole::Pair;
    bool valid = false;
    std::string problem;  // why it is not valid
    LogFormat format = LogFormat::None;
    std::uint32_t sequence = 0;
    std::uint64_t writtenAt = 0;
    std::uint32_t binsSize = 0;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, kLogHeaderBytes> bytes{};
};

LogHeader ReadLogHeader(const LogFile& file, const std::string& folderShown) {
    LogHeader header;
    header.file = &file;
    header.shown = folderShown + file.name;
    header.role = NameEndsWith(file.name, ".LOG") ? LogRole::Single : LogRole::Pair;
    std::uint8_t* const bytes = header.bytes.data();
    if (file.size == 0) {
        header.problem = "empty";
    } else if (file.size < kLogHeaderBytes) {
        header.problem = "bad base block (the file holds " + std::to_string(file.size) + " bytes)";
    } else if (!ReadLog(file, 0, bytes, kLogHeaderBytes)) {
        header.problem = "unreadable base block";
    } else if (std::memcmp(bytes, fmt::kBaseBlockSignature, 4) != 0) {
        header.problem = "bad base block (no signature)";
    } else if (Load<std::uint32_t>(bytes + fmt::kChecksumAt) != fmt::BaseBlockChecksum(bytes)) {
        header.problem = "bad base block (checksum)";
    } else if (Load<std::uint32_t>(bytes + fmt::kPrimarySequenceAt) != Load<std::uint32_t>(bytes + fmt::kSecondarySequenceAt)) {
        header.problem = "bad base block (sequence numbers " + std::to_string(Load<std::uint32_t>(bytes + fmt::kPrimarySequenceAt)) +
                         "/" + std::to_string(Load<std::uint32_t>(bytes + fmt::kSecondarySequenceAt)) + ")";
    } else {
        const std::uint32_t type = Load<std::uint32_t>(bytes + fmt::kFileTypeAt);
        if (type == fmt::kNewLogFile) {
            header.format = LogFormat::New;
        } else if (type == fmt::kOldLogFile || type == fmt::kOldestLogFile) {
            header.format = LogFormat::Old;
        } else {
            header.problem = "bad base block (file type " + std::to_string(type) + ")";
            return header;
        }
        header.valid = true;
        header.sequence = Load<std::uint32_t>(bytes + fmt::kPrimarySequenceAt);
        header.writtenAt = Load<std::uint64_t>(bytes + fmt::kLastWrittenAt);
        header.binsSize = Load<std::uint32_t>(bytes + fmt::kBinsSizeAt);
        header.flags = Load<std::uint32_t>(bytes + fmt::kFlagsAt);
    }
    return header;
}

// ----- The hive's bins as recovered so far -----------------------------------------------------------

// The bins: recovered pages over the primary's, and zeros past the primary's end.
class BinsView {
public:
    BinsView(const ReadPrimary& readPrimary, const std::map<std::uint32_t, HivePage>& pages)
        : readPrimary(readPrimary), pages(pages) {}

    void ReadPage(std::uint32_t offset, HivePage& out) {
        if (const auto found = pages.find(offset); found != pages.end()) {
            out = found->second;
            return;
        }
        if (!primaryEnd && readPrimary(fmt::kFirstBinAt + offset, out.data(), kPageBytes)) return;
        out.fill(0);
        if (offset >= PrimaryEnd()) return;
        const std::uint64_t readable = std::min<std::uint64_t>(kPageBytes, PrimaryEnd() - offset);
        if (!readPrimary(fmt::kFirstBinAt + offset, out.data(), static_cast<std::size_t>(readable))) out.fill(0);
    }

    // The page start before `offset` (a page start) that can hold a bin: past the primary's end only
    // recovered pages can.
    [[nodiscard]] std::optional<std::uint32_t> PageBefore(std::uint32_t offset) {
        if (offset == 0) return std::nullopt;
        const std::uint64_t primaryPages = (PrimaryEnd() + kPageBytes - 1) / kPageBytes * kPageBytes;
        if (offset - kPageBytes < primaryPages) return offset - kPageBytes;
        std::optional<std::uint32_t> best;
        if (primaryPages > 0) best = static_cast<std::uint32_t>(primaryPages - kPageBytes);
        const auto below = pages.lower_bound(offset);
        if (below != pages.begin() && (!best || std::prev(below)->first > *best)) best = std::prev(below)->first;
        return best;
    }

    // The page start after `offset` that can hold a bin, below `limit`.
    [[nodiscard]] std::optional<std::uint32_t> PageAfter(std::uint32_t offset, std::uint32_t limit) {
        if (limit < kPageBytes || offset >= limit - kPageBytes) return std::nullopt;
        const std::uint32_t next = offset + kPageBytes;
        if (next < PrimaryEnd()) return next;
        const auto above = pages.lower_bound(next);
        if (above == pages.end() || above->first >= limit) return std::nullopt;
        return above->first;
    }

private:
    // Bytes of bins the primary holds, found once by halving when a read first fails past its end.
    std::uint64_t PrimaryEnd() {
        if (primaryEnd) return *primaryEnd;
        std::uint8_t probe = 0;
        std::uint64_t readable = 0, missing = std::uint64_t{1} << 32;
        if (readPrimary(fmt::kFirstBinAt, &probe, 1)) {
            // The first `readable` bytes can be read, the first `missing` cannot.
            readable = 1;
            while (missing - readable > 1) {
                const std::uint64_t middle = readable + (missing - readable) / 2;
                if (readPrimary(fmt::kFirstBinAt + middle - 1, &probe, 1)) {
                    readable = middle;
                } else {
                    missing = middle;
                }
            }
        }
        primaryEnd = readable;
        return *primaryEnd;
    }

    const ReadPrimary& readPrimary;
    const std::map<std::uint32_t, HivePage>& pages;
    std::optional<std::uint64_t> primaryEnd;
};

struct BinHeader {
    bool starts = false;  // "hbin" with its own offset
    std::uint32_t size = 0;
};

BinHeader BinAt(BinsView& view, std::uint32_t offset) {
    HivePage page;
    view.ReadPage(offset, page);
    BinHeader header;
    header.starts = std::memcmp(page.data(), fmt::kBinSignature, 4) == 0 &&
                    Load<std::uint32_t>(page.data() + fmt::kBinOffsetAt) == offset;
    header.size = Load<std::uint32_t>(page.data() + fmt::kBinSizeAt);
    return header;
}

bool BinSizeFits(std::uint32_t start, std::uint32_t size, std::uint32_t binsSize) {
    return size >= kPageBytes && size % kPageBytes == 0 && start <= binsSize && size <= binsSize - start;
}

enum class Search { Found, None, TooFar };

// The nearest bin start at or before `offset`.
Search BinStartAtOrBefore(BinsView& view, std::uint32_t offset, std::uint32_t& start) {
    std::optional<std::uint32_t> candidate = offset;
    for (std::uint32_t steps = 0; candidate; ++steps, candidate = view.PageBefore(*candidate)) {
        if (steps == kMaxBinScanPages) return Search::TooFar;
        if (BinAt(view, *candidate).starts) {
            start = *candidate;
            return Search::Found;
        }
    }
    return Search::None;
}

// The nearest bin start after `offset`, or `binsSize` when no bin follows.
std::uint32_t NextBinStart(BinsView& view, std::uint32_t offset, std::uint32_t binsSize) {
    std::optional<std::uint32_t> candidate = view.PageAfter(offset, binsSize);
    for (std::uint32_t steps = 0; candidate; ++steps, candidate = view.PageAfter(*candidate, binsSize)) {
        if (steps == kMaxBinScanPages || BinAt(view, *candidate).starts) return *candidate;
    }
    return binsSize;
}

// Whether the cells of the bin [start, start + size) follow each other to its end.
bool CellsFillBin(BinsView& view, std::uint32_t start, std::uint32_t size) {
    HivePage page;
    std::uint32_t pageAt = start;
    view.ReadPage(pageAt, page);
    for (std::uint32_t cell = fmt::kBinHeaderBytes; cell < size;) {
        const std::uint32_t at = start + cell;
        if (at - pageAt >= kPageBytes) view.ReadPage(pageAt = at / kPageBytes * kPageBytes, page);
        // Cells are 8-aligned, so a size field never crosses a page.
        const auto field = static_cast<std::int32_t>(Load<std::uint32_t>(page.data() + (at - pageAt)));
        const std::uint32_t length = field < 0 ? 0u - static_cast<std::uint32_t>(field) : static_cast<std::uint32_t>(field);
        if (length < 8 || length % 8 != 0 || length > size - cell) return false;
        cell += length;
    }
    return true;
}

HivePage EmptyBinPage(std::uint32_t offset, std::uint32_t size) {
    HivePage page{};
    std::memcpy(page.data(), fmt::kBinSignature, 4);
    Store<std::uint32_t>(page.data() + fmt::kBinOffsetAt, offset);
    Store<std::uint32_t>(page.data() + fmt::kBinSizeAt, size);
    // One free cell over the rest: the bytes of the bin's other pages lie inside it and mean nothing.
    Store<std::uint32_t>(page.data() + fmt::kBinHeaderBytes, size - static_cast<std::uint32_t>(fmt::kBinHeaderBytes));
    return page;
}

// ----- Applying logs ------------------------------------------------------------------------------

// The hive as the logs change it.
struct RecoveredBins {
    std::map<std::uint32_t, HivePage> pages;
    std::uint32_t binsSize = 0;
    std::uint32_t flags = 0;
    std::set<std::uint32_t> fromNewEntries;  // pages whose bins are checked once all is applied
};

struct Applied {
    bool any = false;  // at least one entry (or, in the old format, the whole log) applied
    std::uint32_t first = 0, last = 0;
    std::string stop;  // why reading stopped before the log's end, if it did
};

struct EntryFields {
    std::uint32_t sequence, binsSize, pageCount, flags;
};

// Checks one new-format entry against the stop rules; an empty result means it can be applied.
std::string CheckEntry(const std::vector<std::uint8_t>& entry, std::uint32_t expected, EntryFields& fields) {
    const std::uint8_t* const bytes = entry.data();
    fields = {Load<std::uint32_t>(bytes + kEntrySequenceAt), Load<std::uint32_t>(bytes + kEntryBinsSizeAt),
              Load<std::uint32_t>(bytes + kEntryPageCountAt), Load<std::uint32_t>(bytes + kEntryFlagsAt)};
    if (fields.sequence != expected) {
        return "gap (sequence " + std::to_string(fields.sequence) + " where " + std::to_string(expected) + " was due)";
    }
    if (Marvin32(bytes + kEntryHeaderBytes, entry.size() - kEntryHeaderBytes) != Load<std::uint64_t>(bytes + kEntryHash1At) ||
        Marvin32(bytes, kEntryHash2At) != Load<std::uint64_t>(bytes + kEntryHash2At)) {
        return "hash mismatch";
    }
    if (fields.binsSize % kPageBytes != 0) return "bins size " + host::HexText(fields.binsSize) + " is not a multiple of 4096";
    if (fields.pageCount == 0) return "page count 0";
    const std::size_t room = entry.size() - kEntryHeaderBytes;
    if (fields.pageCount > room / kReferenceBytes) return "page references past the entry";
    std::size_t data = room - fields.pageCount * kReferenceBytes;
    for (std::uint32_t i = 0; i < fields.pageCount; ++i) {
        const std::uint8_t* const reference = bytes + kEntryHeaderBytes + i * kReferenceBytes;
        const std::uint32_t offset = Load<std::uint32_t>(reference), size = Load<std::uint32_t>(reference + 4);
        if (offset % kPageBytes != 0 || size == 0 || size % kPageBytes != 0) {
            return "reference " + std::to_string(i) + " is not of whole pages";
        }
        if (offset > fields.binsSize || size > fields.binsSize - offset) {
            return "reference " + std::to_string(i) + " lies outside the bins";
        }
        if (size > data) return "reference " + std::to_string(i) + " lies past the entry";
        data -= size;
    }
    return {};
}

void ApplyEntry(const std::vector<std::uint8_t>& entry, const EntryFields& fields, RecoveredBins& bins) {
    const std::uint8_t* data = entry.data() + kEntryHeaderBytes + fields.pageCount * kReferenceBytes;
    for (std::uint32_t i = 0; i < fields.pageCount; ++i) {
        const std::uint8_t* const reference = entry.data() + kEntryHeaderBytes + i * kReferenceBytes;
        const std::uint32_t offset = Load<std::uint32_t>(reference), size = Load<std::uint32_t>(reference + 4);
        for (std::uint32_t at = 0; at < size; at += kPageBytes, data += kPageBytes) {
            std::memcpy(bins.pages[offset + at].data(), data, kPageBytes);
            bins.fromNewEntries.insert(offset + at);
        }
    }
    bins.binsSize = fields.binsSize;
    bins.flags = (bins.flags & ~fmt::kPendingTransactions) | (fields.flags & fmt::kPendingTransactions);
}

// Applies a new-format log's entries from offset 512, numbered from its base block's sequence number
// up, until one breaks a rule or the log ends.
Applied ApplyNewLog(const LogHeader& log, RecoveredBins& bins) {
    Applied applied;
    std::uint32_t expected = log.sequence;
    std::vector<std::uint8_t> entry;
    for (std::uint64_t offset = kLogHeaderBytes; offset < log.file->size; offset += entry.size(), ++expected) {
        std::uint8_t header[kEntryHeaderBytes];
        if (!ReadLog(*log.file, offset, header, sizeof header) || std::memcmp(header, kEntrySignature, 4) != 0) {
            break;  // past the last entry: zeros, remnants without a signature, or the file's end
        }
        const std::uint32_t size = Load<std::uint32_t>(header + kEntrySizeAt);
        if (size < kEntryAlignment || size % kEntryAlignment != 0 || size > log.file->size - offset) {
            applied.stop = "entry size " + host::HexText(size) + " does not fit";
        } else {
            entry.resize(size);
            EntryFields fields{};
            if (!ReadLog(*log.file, offset, entry.data(), size)) {
                applied.stop = "unreadable entry";
            } else if (applied.stop = CheckEntry(entry, expected, fields); applied.stop.empty()) {
                ApplyEntry(entry, fields, bins);
                if (!applied.any) applied.first = expected;
                applied.any = true;
                applied.last = expected;
                continue;
            }
        }
        applied.stop = "entry " + std::to_string(expected) + ": " + applied.stop;
        break;
    }
    if (!applied.any && applied.stop.empty()) applied.stop = "no entry";
    return applied;
}

// An old-format log: its dirty 512-byte pages, grouped by the bin they fall in once the whole log is
// laid over the hive; each bin must then start with a sound header, or applying stops before it.
Applied ApplyOldLog(const LogHeader& log, const ReadPrimary& readPrimary, RecoveredBins& bins) {
    Applied applied;
    const std::uint32_t binsSize = log.binsSize;
    std::uint8_t signature[4];
    if (binsSize == 0 || binsSize % kPageBytes != 0) {
        applied.stop = "bins size " + host::HexText(binsSize) + " is not a multiple of 4096";
        return applied;
    }
    if (!ReadLog(*log.file, kLogHeaderBytes, signature, 4) || std::memcmp(signature, kDirtySignature, 4) != 0) {
        applied.stop = "no DIRT signature";
        return applied;
    }
    std::vector<std::uint8_t> bitmap(binsSize / kOldPageBytes / 8);
    if (!ReadLog(*log.file, kLogHeaderBytes + 4, bitmap.data(), bitmap.size())) {
        applied.stop = "bitmap past the end of the file";
        return applied;
    }
    const std::uint64_t firstPageAt = (kLogHeaderBytes + 4 + bitmap.size() + kOldPageBytes - 1) / kOldPageBytes * kOldPageBytes;

    // Every dirty page laid over the hive, to find the bins they belong to.
    std::vector<std::uint32_t> dirty;
    RecoveredBins laid = bins;
    BinsView hive(readPrimary, laid.pages);
    for (std::uint32_t bit = 0; bit < bitmap.size() * 8; ++bit) {
        if ((bitmap[bit / 8] >> (bit % 8) & 1) == 0) continue;
        const std::uint32_t offset = bit * static_cast<std::uint32_t>(kOldPageBytes);
        const std::uint32_t pageAt = offset / kPageBytes * kPageBytes;
        if (!laid.pages.contains(pageAt)) {
            // A 4 KiB page first touched here starts from the hive's bytes.
            HivePage page;
            hive.ReadPage(pageAt, page);
            laid.pages.emplace(pageAt, page);
        }
        std::uint8_t* const into = laid.pages[pageAt].data() + offset % kPageBytes;
        if (!ReadLog(*log.file, firstPageAt + dirty.size() * kOldPageBytes, into, kOldPageBytes)) {
            // A log cut short is not applied at all: the bins its missing pages fall in are unknown.
            applied.stop = "dirty page " + std::to_string(dirty.size()) + " past the end of the file";
            return applied;
        }
        dirty.push_back(offset);
    }
    bool anyBin = false;
    std::uint32_t appliedEnd = 0;
    for (std::size_t i = 0; i < dirty.size();) {
        std::uint32_t start = 0;
        const BinHeader bin = BinStartAtOrBefore(hive, dirty[i] / kPageBytes * kPageBytes, start) == Search::Found
                                  ? BinAt(hive, start) : BinHeader{};
        if (!bin.starts || !BinSizeFits(start, bin.size, binsSize) || dirty[i] - start >= bin.size) {
            applied.stop = "the page at " + host::HexText(dirty[i]) + ": not in a sound bin";
            break;
        }
        for (; i < dirty.size() && dirty[i] - start < bin.size; ++i) {
            bins.pages[dirty[i] / kPageBytes * kPageBytes] = laid.pages[dirty[i] / kPageBytes * kPageBytes];
        }
        anyBin = true;
        appliedEnd = std::max(appliedEnd, start + bin.size);
    }
    // The old format knows no entries: the log counts as applied unless it stopped before its first bin.
    // Stopped, the hive reaches as far as the bins applied, not as far as the log's bins size.
    applied.any = applied.stop.empty() || anyBin;
    if (applied.any) {
        applied.first = applied.last = log.sequence;
        bins.binsSize = applied.stop.empty() ? binsSize : std::max(bins.binsSize, appliedEnd);
    }
    return applied;
}

Applied ApplyLog(const LogHeader& log, const ReadPrimary& readPrimary, RecoveredBins& bins) {
    return log.format == LogFormat::New ? ApplyNewLog(log, bins) : ApplyOldLog(log, readPrimary, bins);
}

std::string AppliedNote(const LogHeader& log, const Applied& applied) {
    std::string note = log.shown + ": applied ";
    if (log.format == LogFormat::Old) {
        note += "its dirty pages (old format)";
    } else {
        note += std::to_string(applied.first);
        if (applied.last != applied.first) note += "-" + std::to_string(applied.last);
    }
    if (!applied.stop.empty()) note += ", stopped at " + applied.stop;
    return note;
}

// Why a log whose first entry could not be applied was passed over.
std::string FirstEntryProblem(const LogHeader& log, const Applied& applied) {
    const std::string prefix = "entry " + std::to_string(log.sequence) + ": ";
    if (log.format == LogFormat::Old || applied.stop.compare(0, prefix.size(), prefix) != 0) return applied.stop;
    return applied.stop.substr(prefix.size()) + " at its first entry (" + std::to_string(log.sequence) + ")";
}

// Bins that entries wrote and that do not hold a sound header and cells become empty bins of their
// size; a page in no bin becomes the start of an empty bin up to the next one.
void ReplaceUnsoundBins(const std::string& hiveName, const ReadPrimary& readPrimary, RecoveredBins& bins,
                        std::vector<std::string>& notes) {
    BinsView view(readPrimary, bins.pages);
    std::uint32_t checkedTo = 0;
    for (const std::uint32_t page : bins.fromNewEntries) {
        if (page < checkedTo || page >= bins.binsSize) continue;
        std::uint32_t start = 0;
        const Search search = BinStartAtOrBefore(view, page, start);
        const BinHeader header = search == Search::Found ? BinAt(view, start) : BinHeader{};
        const bool sized = search == Search::Found && BinSizeFits(start, header.size, bins.binsSize);
        if (sized && page - start < header.size) {
            checkedTo = start + header.size;
            if (CellsFillBin(view, start, header.size)) continue;
        } else {
            // No bin holds the page: the region from the end of the bin before it to the next bin.
            start = search == Search::TooFar ? page : search == Search::None ? 0 : sized ? start + header.size : start;
            checkedTo = NextBinStart(view, page, bins.binsSize);
        }
        bins.pages[start] = EmptyBinPage(start, checkedTo - start);
        notes.push_back(hiveName + ": the recovered bin at " + host::HexText(start) + " was not sound; it is now an empty bin of " +
                        std::to_string(checkedTo - start) + " bytes");
    }
}


// ----- The recovery as a whole ----------------------------------------------------------------------

struct PrimaryState {
    std::string problem;  // why its base block is damaged; empty when it is sound
    bool readable = false;  // its sequence numbers could be read
    std::uint32_t primarySequence = 0, secondarySequence = 0;
    std::uint64_t writtenAt = 0;
};

PrimaryState InspectPrimary(const std::uint8_t* baseBlock, std::size_t bytes) {
    PrimaryState state;
    state.readable = bytes >= fmt::kSecondarySequenceAt + 4;
    if (state.readable) {
        state.primarySequence = Load<std::uint32_t>(baseBlock + fmt::kPrimarySequenceAt);
        state.secondarySequence = Load<std::uint32_t>(baseBlock + fmt::kSecondarySequenceAt);
    }
    if (bytes < fmt::kBaseBlockHeaderBytes) {
        state.problem = "the file holds " + std::to_string(bytes) + " bytes";
    } else if (std::memcmp(baseBlock, fmt::kBaseBlockSignature, 4) != 0) {
        state.problem = "no signature";
    } else if (Load<std::uint32_t>(baseBlock + fmt::kChecksumAt) != fmt::BaseBlockChecksum(baseBlock)) {
        state.problem = "checksum";
    } else {
        state.writtenAt = Load<std::uint64_t>(baseBlock + fmt::kLastWrittenAt);
    }
    return state;
}

// The logs recovery may use: the valid ones of the pair, or the single .LOG when neither is valid.
std::vector<const LogHeader*> UsableLogs(const std::vector<LogHeader>& headers) {
    std::vector<const LogHeader*> usable;
    for (const LogRole role : {LogRole::Pair, LogRole::Single}) {
        for (const LogHeader& header : headers) {
            if (header.role == role && header.valid) usable.push_back(&header);
        }
        if (!usable.empty()) break;
    }
    return usable;
}

// The .LOG1/.LOG2 log the next commit rewrites: the one with the lower sequence number, an unusable one
// first; and the format of the newest usable log.
void ChooseLogToRewrite(const std::vector<LogHeader>& headers, Recovery& recovery) {
    const LogHeader* rewrite = nullptr;
    for (const LogHeader& header : headers) {
        if (header.role == LogRole::Pair &&
            (rewrite == nullptr || (rewrite->valid && (!header.valid || After(rewrite->sequence, header.sequence))))) {
            rewrite = &header;
        }
    }
    recovery.logToRewrite = rewrite == nullptr ? -1 : static_cast<int>(rewrite - headers.data());
    const LogHeader* newest = nullptr;
    for (const LogHeader* header : UsableLogs(headers)) {
        if (newest == nullptr || After(header->sequence, newest->sequence)) newest = header;
    }
    recovery.format = newest == nullptr ? LogFormat::New : newest->format;
}

class Recoverer {
public:
    Recoverer(const std::string& hiveName, const ReadPrimary& readPrimary, const std::vector<LogHeader>& headers,
              Recovery& recovery)
        : hiveName(hiveName), readPrimary(readPrimary), headers(headers), recovery(recovery), problems(headers.size()) {
        for (std::size_t i = 0; i < headers.size(); ++i) problems[i] = headers[i].problem;
    }

    // A sound but dirty primary: the eligible logs, the older first, the newer after it when it
    // continues it.
    bool FromLogs(const PrimaryState& primary) {
        std::vector<const LogHeader*> eligible;
        for (const LogHeader* log : UsableLogs(headers)) {
            if (log->format == LogFormat::New && After(primary.secondarySequence, log->sequence)) {
                Problem(*log) = "not eligible (sequence " + std::to_string(log->sequence) + " < " +
                                std::to_string(primary.secondarySequence) + ")";
            } else if (log->format == LogFormat::Old && log->writtenAt != primary.writtenAt) {
                Problem(*log) = "not eligible (last written time differs from the hive's)";
            } else {
                eligible.push_back(log);
            }
        }
        std::sort(eligible.begin(), eligible.end(),
                  [](const LogHeader* a, const LogHeader* b) { return After(b->sequence, a->sequence); });
        bins.binsSize = recovery.binsSize;
        bins.flags = Load<std::uint32_t>(recovery.baseBlock.data() + fmt::kFlagsAt);
        std::optional<std::uint32_t> last;
        for (const LogHeader* log : eligible) {
            if (last && log->sequence != *last + 1) {
                recovery.notes.push_back(log->shown + ": not applied (sequence " + std::to_string(log->sequence) +
                                         " does not follow " + std::to_string(*last) + ")");
                continue;
            }
            const Applied applied = ApplyLog(*log, readPrimary, bins);
            if (!applied.any) {
                Problem(*log) = FirstEntryProblem(*log, applied);
                recovery.notes.push_back(log->shown + ": " + Problem(*log));
                continue;
            }
            recovery.notes.push_back(AppliedNote(*log, applied));
            last = applied.last;
        }
        if (!last) return false;
        Finish(*last);
        return true;
    }

    // A damaged primary base block: the newest usable log's replaces it, and that log alone applies.
    bool RestoreBaseBlock() {
        const LogHeader* newest = nullptr;
        for (const LogHeader* log : UsableLogs(headers)) {
            if (newest == nullptr || After(log->sequence, newest->sequence)) newest = log;
        }
        if (newest == nullptr) return false;
        recovery.baseBlock.fill(0);
        std::copy(newest->bytes.begin(), newest->bytes.end(), recovery.baseBlock.begin());
        bins.binsSize = newest->binsSize;
        bins.flags = newest->flags;
        recovery.notes.push_back(hiveName + ": base block restored from " + newest->shown);
        const Applied applied = ApplyLog(*newest, readPrimary, bins);
        recovery.notes.push_back(applied.any ? AppliedNote(*newest, applied)
                                             : newest->shown + ": " + FirstEntryProblem(*newest, applied));
        Finish(applied.any ? applied.last : newest->sequence);
        return true;
    }

    // Why each log could not be applied, for the refusal: LOG1 and LOG2 always, .LOG when present.
    std::string LogProblems() const {
        std::string text;
        for (const char* suffix : {".LOG1", ".LOG2"}) {
            const auto found = std::find_if(headers.begin(), headers.end(),
                                            [&](const LogHeader& h) { return NameEndsWith(h.file->name, suffix); });
            if (found == headers.end()) text += "; " + hiveName + suffix + ": missing";
        }
        for (std::size_t i = 0; i < headers.size(); ++i) {
            text += "; " + headers[i].shown + ": " + (problems[i].empty() ? "not used" : problems[i]);
        }
        return text.substr(2);
    }

private:
    std::string& Problem(const LogHeader& log) { return problems[static_cast<std::size_t>(&log - headers.data())]; }

    // The recovered state as the base block and pages the caller reads from now on.
    void Finish(std::uint32_t lastSequence) {
        ReplaceUnsoundBins(hiveName, readPrimary, bins, recovery.notes);
        bins.pages.erase(bins.pages.lower_bound(bins.binsSize), bins.pages.end());
        std::uint8_t* const base = recovery.baseBlock.data();
        Store<std::uint32_t>(base + fmt::kPrimarySequenceAt, lastSequence);
        Store<std::uint32_t>(base + fmt::kSecondarySequenceAt, lastSequence);
        Store<std::uint32_t>(base + fmt::kFileTypeAt, fmt::kPrimaryFile);
        Store<std::uint32_t>(base + fmt::kBinsSizeAt, bins.binsSize);
        Store<std::uint32_t>(base + fmt::kFlagsAt, bins.flags);
        Store<std::uint32_t>(base + fmt::kChecksumAt, fmt::BaseBlockChecksum(base));
        recovery.binsSize = bins.binsSize;
        recovery.lastSequence = lastSequence;
        recovery.pages = std::move(bins.pages);
    }

    const std::string& hiveName;
    const ReadPrimary& readPrimary;
    const std::vector<LogHeader>& headers;
    Recovery& recovery;
    std::vector<std::string> problems;
    RecoveredBins bins;
};

// Appends the pages' bytes in order and lists their references, adjacent pages sharing one.
void PutReferences(std::vector<std::uint8_t>& log, const std::map<std::uint32_t, HivePage>& pages,
                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& references) {
    for (const auto& [offset, page] : pages) {
        if (!references.empty() && references.back().first + references.back().second == offset) {
            references.back().second += kPageBytes;
        } else {
            references.emplace_back(offset, kPageBytes);
        }
        log.insert(log.end(), page.begin(), page.end());
    }
}

std::vector<std::uint8_t> LogHeaderBytes(const HivePage& baseBlock, std::uint32_t fileType) {
    std::vector<std::uint8_t> log(baseBlock.begin(), baseBlock.begin() + kLogHeaderBytes);
    Store<std::uint32_t>(log.data() + fmt::kFileTypeAt, fileType);
    return log;
}

void SealLogHeader(std::vector<std::uint8_t>& log) {
    Store<std::uint32_t>(log.data() + fmt::kChecksumAt, fmt::BaseBlockChecksum(log.data()));
}

}  // namespace

bool FindLogs(int folderDescriptor, const std::string& baseName, bool readOnly, std::vector<LogFile>& logs,
              std::string& error) {
    std::vector<LogFile> found;
    std::optional<std::vector<std::string>> names;
    for (const char* suffix : kLogSuffixes) {
        std::string name;
        LogFile log;
        if (!FindLogName(folderDescriptor, baseName + suffix, names, name, error) ||
            (!name.empty() && !OpenLog(folderDescriptor, name, readOnly, log, error))) {
            for (const LogFile& opened : found) ::close(opened.descriptor);
            return false;
        }
        if (!name.empty()) found.push_back(std::move(log));
    }
    logs = std::move(found);
    return true;
}

bool RecoverHive(const std::string& hiveName, const std::uint8_t* primaryBaseBlock, std::size_t baseBlockBytes,
                 const ReadPrimary& readPrimary, const std::vector<LogFile>& logs, Recovery& recovery,
                 std::string& error) {
    recovery = Recovery{};
    const std::size_t copied = std::min(baseBlockBytes, fmt::kBaseBlockBytes);
    std::copy(primaryBaseBlock, primaryBaseBlock + copied, recovery.baseBlock.begin());
    // Logs lie beside the hive: messages name them with the folder part of the hive's name.
    const std::string folderShown(host::FolderPrefixOf(hiveName));
    std::vector<LogHeader> headers;
    for (const LogFile& log : logs) headers.push_back(ReadLogHeader(log, folderShown));
    ChooseLogToRewrite(headers, recovery);

    const PrimaryState primary = InspectPrimary(primaryBaseBlock, copied);
    if (primary.problem.empty()) {
        recovery.binsSize = Load<std::uint32_t>(primaryBaseBlock + fmt::kBinsSizeAt);
        recovery.lastSequence = primary.secondarySequence;
        if (primary.primarySequence == primary.secondarySequence) return true;
    }
    recovery.dirty = true;
    Recoverer recoverer(hiveName, readPrimary, headers, recovery);
    if (primary.problem.empty() ? recoverer.FromLogs(primary) : recoverer.RestoreBaseBlock()) return true;

    const std::string sequences = primary.readable ? std::to_string(primary.primarySequence) + "/" +
                                                         std::to_string(primary.secondarySequence)
                                                   : "unreadable";
    error = primary.problem.empty()
                ? hiveName + ": the hive is dirty (sequence numbers " + sequences + ") and no log can be applied: "
                : hiveName + ": the hive's base block is damaged (" + primary.problem + ", sequence numbers " + sequences +
                      ") and no log can restore it: ";
    error += recoverer.LogProblems();
    recovery = Recovery{};
    return false;
}

std::vector<std::uint8_t> BuildNewLog(const HivePage& baseBlock, std::uint32_t sequence, std::uint32_t binsSize,
                                      const std::map<std::uint32_t, HivePage>& pages) {
    std::vector<std::uint8_t> log = LogHeaderBytes(baseBlock, fmt::kNewLogFile);
    Store<std::uint32_t>(log.data() + fmt::kPrimarySequenceAt, sequence);
    Store<std::uint32_t>(log.data() + fmt::kSecondarySequenceAt, sequence);
    SealLogHeader(log);
    if (!pages.empty()) {
        std::vector<std::uint8_t> data;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> references;
        PutReferences(data, pages, references);
        std::vector<std::uint8_t> entry(kEntryHeaderBytes + references.size() * kReferenceBytes);
        std::memcpy(entry.data(), kEntrySignature, 4);
        Store<std::uint32_t>(entry.data() + kEntryFlagsAt, Load<std::uint32_t>(baseBlock.data() + fmt::kFlagsAt) & fmt::kPendingTransactions);
        Store<std::uint32_t>(entry.data() + kEntrySequenceAt, sequence);
        Store<std::uint32_t>(entry.data() + kEntryBinsSizeAt, binsSize);
        Store<std::uint32_t>(entry.data() + kEntryPageCountAt, static_cast<std::uint32_t>(references.size()));
        for (std::size_t i = 0; i < references.size(); ++i) {
            Store<std::uint32_t>(entry.data() + kEntryHeaderBytes + i * kReferenceBytes, references[i].first);
            Store<std::uint32_t>(entry.data() + kEntryHeaderBytes + i * kReferenceBytes + 4, references[i].second);
        }
        entry.insert(entry.end(), data.begin(), data.end());
        entry.resize((entry.size() + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment);
        Store<std::uint32_t>(entry.data() + kEntrySizeAt, static_cast<std::uint32_t>(entry.size()));
        Store<std::uint64_t>(entry.data() + kEntryHash1At, Marvin32(entry.data() + kEntryHeaderBytes, entry.size() - kEntryHeaderBytes));
        Store<std::uint64_t>(entry.data() + kEntryHash2At, Marvin32(entry.data(), kEntryHash2At));
        log.insert(log.end(), entry.begin(), entry.end());
    }
    log.resize(log.size() + kEntryAlignment);
    return log;
}

std::vector<std::uint8_t> BuildOldLog(const HivePage& baseBlock, std::uint32_t binsSize,
                                      const std::map<std::uint32_t, HivePage>& pages) {
    std::vector<std::uint8_t> log = LogHeaderBytes(baseBlock, fmt::kOldLogFile);
    Store<std::uint32_t>(log.data() + fmt::kSecondarySequenceAt, Load<std::uint32_t>(log.data() + fmt::kPrimarySequenceAt));
    Store<std::uint32_t>(log.data() + fmt::kBinsSizeAt, binsSize);
    SealLogHeader(log);
    log.insert(log.end(), kDirtySignature, kDirtySignature + 4);
    const std::size_t bitmapAt = log.size();
    log.resize(bitmapAt + binsSize / kOldPageBytes / 8);
    for (const auto& [offset, page] : pages) {
        if (offset >= binsSize) continue;
        log[bitmapAt + offset / kOldPageBytes / 8] = 0xFF;  // eight 512-byte pages: one whole byte
    }
    log.resize((log.size() + kOldPageBytes - 1) / kOldPageBytes * kOldPageBytes);
    for (const auto& [offset, page] : pages) {
        if (offset < binsSize) log.insert(log.end(), page.begin(), page.end());
    }
    return log;
}

}  // namespace regscript
