// A registry hive read and changed in memory, a bin at a time: only the base block, the cells a run
// names and the bins they lie in are read, each cell checked where it is used, and a change yields the
// 4 KiB pages it altered, for the commit to write in place.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace regscript {

using HiveNode = std::uint32_t;  // a key's cell, counted from the first bin; 0 is no key

struct HiveValue {
    std::u16string name;  // empty for the default value
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const HiveValue&) const = default;  // names compared unit for unit
};

struct HiveChild {
    std::u16string name;
    HiveNode node = 0;
};

using HivePage = std::array<std::uint8_t, 4096>;
// 4 KiB pages keyed by their offset from the first bin (a multiple of 4096).
using HivePages = std::map<std::uint32_t, HivePage>;

// Reads `size` bytes of the file at `offset`; false when the file does not hold them.
using HiveFileReader = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;

// The hive's bytes as a run finds them: the file, with pages a recovery brought in laid over it.
struct HiveSource {
    HiveFileReader read;
    std::array<std::uint8_t, 4096> baseBlock{};  // the one to use (the file's, or a recovered one)
    HivePages overlay;                           // these pages replace the file's bytes
};

// Every read and change returns false with a one-line `error` (naming the hive) on the first cell that
// is not sound where it is used: outside the bins the base block declares, not at a cell boundary of
// its bin, free, of another kind or too small for what it must hold. Bytes past the declared bins are
// remnants and never read. Changes stay in memory; a cell a change replaces is left allocated, so one
// that two keys share stays valid for both.
class HiveFile {
public:
    HiveFile();
    HiveFile(HiveFile&&) noexcept;
    HiveFile& operator=(HiveFile&&) noexcept;
    ~HiveFile();

    // Takes the hive's base block from `source` and checks it. False with `error` for bytes that are no
    // hive, a bins size that is no whole number of bins or that the file does not hold (`fileBytes`,
    // pages of the overlay counted), a root that is no key.
    [[nodiscard]] bool Open(HiveSource source, std::uint64_t fileBytes, const std::string& name, std::string& error);
    [[nodiscard]] bool IsOpen() const { return state != nullptr; }

    [[nodiscard]] HiveNode Root() const;
    // Every subkey of `node`, each key of its list read.
    [[nodiscard]] bool Children(HiveNode node, std::vector<HiveChild>& children, std::string& error) const;
    // The subkey of `parent` named `name` (matched as the registry matches names), found as Windows
    // finds it: by binary search of the subkey list, which is sorted by upper-cased name across all
    // the leaves of an index as one whole; only the keys it compares are read, so a list out of order
    // hides keys from it. `found` has node 0 when there is none. Each name read is added to
    // `namesRead` when given.
    [[nodiscard]] bool FindChild(HiveNode parent, std::u16string_view name, HiveChild& found, std::string& error,
                                 std::vector<std::u16string>* namesRead = nullptr) const;
    [[nodiscard]] bool Values(HiveNode node, std::vector<HiveValue>& values, std::string& error) const;

    // The FILETIME that keys the run creates or changes get as their last write.
    void SetWriteTime(std::uint64_t fileTime);
    // Adds an empty subkey named `name` to `parent`, sharing the parent's security cell, and gives its
    // node. It goes where FindChild looks for it; the leaf keeps its kind (lf or lh) and its other
    // entries their stored hints or hashes, so that no other key's name is read, except in an li
    // leaf, which keeps none and is written again as the writer's kind (lh from minor version 5 on, lf
    // before, as every new list). False when FindChild finds the name there already.
    [[nodiscard]] bool AddChild(HiveNode parent, const std::u16string& name, HiveNode& child, std::string& error);
    // Takes `child` and everything below it out of `parent`'s subkeys, found by its node.
    [[nodiscard]] bool DeleteChild(HiveNode parent, HiveNode child, std::string& error);
    // Replaces every value of `node` with `values`, in their order; values that stay as they were keep
    // their cells.
    [[nodiscard]] bool SetValues(HiveNode node, const std::vector<HiveValue>& values, std::string& error);

    // What the changes made: the pages that differ from the source's (new bins' pages included), the
    // bins size and the base block with that size (sequence numbers and checksum as the source's).
    [[nodiscard]] bool Changed() const;
    [[nodiscard]] HivePages ChangedPages() const;
    [[nodiscard]] std::uint32_t BinsSize() const;
    [[nodiscard]] const std::array<std::uint8_t, 4096>& BaseBlock() const;
    [[nodiscard]] const std::string& Name() const;
    // How many of the hive's bins were read so far.
    [[nodiscard]] std::size_t BinsRead() const;

    struct State;

private:
    std::unique_ptr<State> state;
};

// The time now as a FILETIME (100-nanosecond intervals since 1601-01-01), as keys record their writes.
[[nodiscard]] std::uint64_t FileTimeNow();

// A new hive's bytes once `hive`'s changes are laid over `bytes` (its source), grown to the new bins
// size, the base block's checksum renewed.
[[nodiscard]] std::string WithChanges(std::string bytes, const HiveFile& hive);

}  // namespace regscript
