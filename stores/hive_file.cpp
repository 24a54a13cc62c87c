// A registry hive read and changed in memory, a bin at a time. A cell is found from its offset: the bin
// that holds it is the one whose header, at a 4 KiB boundary at or before it, gives its own offset and
// a size that covers the cell; the cell must then start where the bin's own walk of cell sizes reaches.
#include "stores/hive_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/host/hex_text.h"
#include "platform/host/host_control.h"
#include "platform/host/registry/registry_tree.h"
#include "stores/hive_format.h"

namespace regscript {

using namespace hive_format;
using host::little_endian::Load;
using host::little_endian::Store;

namespace {

constexpr auto kBinBytes = static_cast<std::uint32_t>(kPageBytes);  // bins are whole numbers of pages
constexpr auto kBinHeader = static_cast<std::uint32_t>(kBinHeaderBytes);

// A bin is looked for at most this far before the cell that names it: no hive holds larger ones, and
// a damaged offset must not turn into a walk over the file.
constexpr std::uint32_t kLongestBin = 16u << 20;
// The most keys one leaf of a subkey list holds; more are split under an "ri" list.
constexpr std::size_t kLeafEntries = 500;

bool FitsLatin1(std::u16string_view name) {
    return std::all_of(name.begin(), name.end(), [](char16_t unit) { return unit <= 0xFF; });
}

std::u16string Upper(std::u16string_view name) {
    std::u16string upper(name);
    for (char16_t& unit : upper) unit = host::registry::FoldUnit(unit);
    return upper;
}

// A stored name: one byte a unit, or UTF-16LE. False for UTF-16 of an odd number of bytes.
bool DecodeName(const std::uint8_t* at, std::size_t bytes, bool latin1, std::u16string& name) {
    name.clear();
    if (latin1) {
        name.assign(at, at + bytes);
        return true;
    }
    if (bytes % 2 != 0) return false;
    for (std::size_t i = 0; i < bytes; i += 2) name.push_back(static_cast<char16_t>(Load<std::uint16_t>(at + i)));
    return true;
}

std::size_t NameBytes(std::u16string_view name, bool latin1) { return latin1 ? name.size() : 2 * name.size(); }

void EncodeName(std::uint8_t* at, std::u16string_view name, bool latin1) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (latin1) {
            at[i] = static_cast<std::uint8_t>(name[i]);
        } else {
            Store<std::uint16_t>(at + 2 * i, name[i]);
        }
    }
}

// Cell boundaries of one bin in ascending order (offset in the bin -> stored size), in one block: a
// bin's walk adds them in order, so reading a bin of many cells allocates once, not once a cell.
class CellIndex {
public:
    using Entry = std::pair<std::uint32_t, std::int32_t>;
    using const_iterator = std::vector<Entry>::const_iterator;

    // Adds a boundary that is not there yet; one that is keeps its size.
    void emplace(std::uint32_t at, std::int32_t size) {
        if (entries.empty() || entries.back().first < at) {
            entries.emplace_back(at, size);
            return;
        }
        const auto place = LowerBound(at);
        if (place == entries.end() || place->first != at) entries.insert(place, Entry{at, size});
    }
    // The size stored for the boundary at `at`, added first when it is not there.
    std::int32_t& operator[](std::uint32_t at) {
        auto place = LowerBound(at);
        if (place == entries.end() || place->first != at) place = entries.insert(place, Entry{at, 0});
        return place->second;
    }
    [[nodiscard]] const_iterator find(std::uint32_t at) const {
        const auto place = std::lower_bound(entries.begin(), entries.end(), at, Before);
        return place != entries.end() && place->first == at ? place : entries.end();
    }
    [[nodiscard]] const_iterator begin() const { return entries.begin(); }
    [[nodiscard]] const_iterator end() const { return entries.end(); }

private:
    static bool Before(const Entry& entry, std::uint32_t at) { return entry.first < at; }
    std::vector<Entry>::iterator LowerBound(std::uint32_t at) {
        return std::lower_bound(entries.begin(), entries.end(), at, Before);
    }

    std::vector<Entry> entries;
};

struct Bin {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> original;  // the bytes as read, kept from the first change on
    bool isNew = false;
    bool changed = false;
    // Cell boundaries the bin's walk reached soundly.
    CellIndex cells;
};

struct Cell {
    std::uint32_t offset = 0;
    std::uint8_t* data = nullptr;  // after the size field
    std::uint32_t bytes = 0;       // of data
    Bin* bin = nullptr;
};

struct Key {
    Cell cell;
    std::u16string name;
    std::uint32_t subkeyCount = 0;
    std::uint32_t subkeyList = kNoCell;
    std::uint32_t valueCount = 0;
    std::uint32_t valueList = kNoCell;
    std::uint32_t security = kNoCell;
};

// One entry of a subkey list as stored, its key's name unread: the key's node and, in an lf or lh
// leaf, the hint or hash beside it (0 in an li leaf, which keeps none). In an ri index, a leaf's cell.
struct ListSlot {
    std::uint32_t node = 0;
    std::uint32_t extra = 0;
};

// A key's subkey list as stored: one leaf, or an index of leaves; names are read only where compared.
struct SubkeyList {
    bool index = false;
    struct Leaf {
        std::uint32_t cell = kNoCell;
        std::string_view kind;  // kIndexLeaf, kFastLeaf or kHashLeaf
        std::vector<ListSlot> slots;
    };
    std::vector<Leaf> leaves;

    [[nodiscard]] std::uint32_t Count() const {
        std::uint32_t count = 0;
        for (const Leaf& leaf : leaves) count += static_cast<std::uint32_t>(leaf.slots.size());
        return count;
    }
};

// Where a name stands in a subkey list: the leaf it belongs in (the first whose last key sorts at or
// after it, else the last) and the first entry there that sorts at or after it.
struct ListPlace {
    std::size_t leaf = 0;
    std::size_t at = 0;
    bool equal = false;      // the entry at `at` holds the name
    std::u16string stored;   // that entry's name as stored, when `equal`
};

}  // namespace

struct HiveFile::State {
    HiveSource source;
    std::string name;
    std::uint32_t binsSize = 0;
    std::uint32_t minorVersion = 0;
    std::uint64_t writeTime = 0;
    mutable std::map<std::uint32_t, Bin> bins;  // by start, as they are reached

    [[nodiscard]] std::string Fault(const std::string& what, const std::string& why) const {
        return name + ": " + what + " (" + why + ")";
    }

    // The hive's bytes at `offset` from the first bin, pages of the overlay taking the place of the file's.
    bool Read(std::uint32_t offset, std::uint8_t* out, std::size_t size) const {
        while (size > 0) {
            const std::uint32_t page = offset / kPageBytes * kPageBytes;
            const std::size_t within = offset - page;
            const std::size_t take = std::min<std::size_t>(size, kPageBytes - within);
            if (const auto laid = source.overlay.find(page); laid != source.overlay.end()) {
                std::memcpy(out, laid->second.data() + within, take);
            } else if (!source.read(kFirstBinAt + offset, out, take)) {
                return false;
            }
            offset += static_cast<std::uint32_t>(take);
            out += take;
            size -= take;
        }
        return true;
    }

    bool Overlaps(std::uint32_t start, std::uint32_t size) const {
        auto next = bins.lower_bound(start);
        if (next != bins.end() && next->first < start + size) return true;
        if (next != bins.begin() && std::prev(next)->second.start + std::prev(next)->second.size > start) return true;
        return false;
    }

    // The bin that holds `offset`, read and walked the first time; null with `why`.
    Bin* FindBin(std::uint32_t offset, std::string& why) const {
        auto holding = bins.upper_bound(offset);
        if (holding != bins.begin()) {
            --holding;
            if (offset < holding->second.start + holding->second.size) return &holding->second;
        }
        for (std::uint32_t page = offset / kBinBytes * kBinBytes;; page -= kBinBytes) {
            std::uint8_t header[kBinHeader];
            if (page + kBinHeader <= binsSize && Read(page, header, sizeof header) && std::memcmp(header, kBinSignature, sizeof kBinSignature) == 0 &&
                Load<std::uint32_t>(header + kBinOffsetAt) == page) {
                const std::uint32_t size = Load<std::uint32_t>(header + kBinSizeAt);
                if (size >= kBinBytes && size % kBinBytes == 0 && size <= binsSize - page && page + size > offset &&
                    !Overlaps(page, size)) {
                    return LoadBin(page, size, why);
                }
            }
            if (page == 0 || offset - page >= kLongestBin) break;
        }
        why = host::HexText(offset) + " lies in no bin";
        return nullptr;
    }

    Bin* LoadBin(std::uint32_t start, std::uint32_t size, std::string& why) const {
        Bin bin;
        bin.start = start;
        bin.size = size;
        bin.bytes.resize(size);
        if (!Read(start, bin.bytes.data(), size)) {
            why = "the file ends inside the bin at " + host::HexText(start);
            return nullptr;
        }
        for (std::uint32_t at = kBinHeader; at < size;) {
            const auto stored = static_cast<std::int32_t>(Load<std::uint32_t>(bin.bytes.data() + at));
            const std::int64_t length = stored < 0 ? -static_cast<std::int64_t>(stored) : stored;
            if (length < kCellAlignment || length % kCellAlignment != 0 || length > size - at) break;
            bin.cells.emplace(at, stored);
            at += static_cast<std::uint32_t>(length);
        }
        return &bins.emplace(start, std::move(bin)).first->second;
    }

    // The used cell at `offset`, checked to be one: inside the bins, at a boundary of its bin, in use.
    bool FindCell(std::uint32_t offset, Cell& cell, std::string& why) const {
        if (offset >= binsSize) {
            why = host::HexText(offset) + " lies outside the hive's bins";
            return false;
        }
        if (offset % kCellAlignment != 0) {
            why = host::HexText(offset) + " is no cell";
            return false;
        }
        Bin* bin = FindBin(offset, why);
        if (bin == nullptr) return false;
        const auto found = bin->cells.find(offset - bin->start);
        if (found == bin->cells.end()) {
            why = host::HexText(offset) + " is no cell";
            return false;
        }
        if (found->second >= 0) {
            why = host::HexText(offset) + " is a free cell";
            return false;
        }
        cell.offset = offset;
        cell.bin = bin;
        cell.data = bin->bytes.data() + found->first + kCellSizeBytes;
        cell.bytes = static_cast<std::uint32_t>(-static_cast<std::int64_t>(found->second)) - kCellSizeBytes;
        return true;
    }

    // The same, and of the kind `signature` with at least `bytes` of data.
    bool FindCell(std::uint32_t offset, std::string_view signature, std::uint32_t bytes, Cell& cell, std::string& why) const {
        if (!FindCell(offset, cell, why)) return false;
        if (cell.bytes < std::max<std::uint32_t>(bytes, static_cast<std::uint32_t>(signature.size())) ||
            !HasSignature(cell.data, signature)) {
            why = "the cell at " + host::HexText(offset) + " is no " + std::string(signature) + " cell of " + std::to_string(bytes) +
                  " bytes";
            return false;
        }
        return true;
    }

    bool ReadKey(HiveNode node, Key& key, std::string& what, std::string& why) const {
        using namespace key_node;
        what = "a key cannot be read";
        if (!FindCell(node, kSignature, kNameAt, key.cell, why)) return false;
        const std::uint8_t* data = key.cell.data;
        const std::uint16_t nameBytes = Load<std::uint16_t>(data + kNameLengthAt);
        what = "a key name cannot be read";
        if (nameBytes > key.cell.bytes - kNameAt) {
            why = "the name of the key at " + host::HexText(node) + " runs past its cell";
            return false;
        }
        if (!DecodeName(data + kNameAt, nameBytes, (Load<std::uint16_t>(data + key_node::kFlagsAt) & kLatin1Name) != 0, key.name)) {
            why = "the name of the key at " + host::HexText(node) + " is UTF-16 of an odd number of bytes";
            return false;
        }
        key.subkeyCount = Load<std::uint32_t>(data + kSubkeyCountAt);
        key.subkeyList = Load<std::uint32_t>(data + kSubkeyListAt);
        key.valueCount = Load<std::uint32_t>(data + kValueCountAt);
        key.valueList = Load<std::uint32_t>(data + kValueListAt);
        key.security = Load<std::uint32_t>(data + kSecurityAt);
        return true;
    }

    // A leaf's entries (li, lf, lh) with its kind, or an index's leaf cells (ri) with `index` set.
    bool ReadListCell(std::uint32_t offset, bool leafOnly, bool& index, std::string_view& kind, std::vector<ListSlot>& slots,
                      std::string& why) const {
        using namespace subkey_list;
        Cell cell;
        if (!FindCell(offset, cell, why)) return false;
        std::size_t step = 0;
        index = false;
        kind = {};
        for (const std::string_view candidate : {kIndexLeaf, kRootIndex, kFastLeaf, kHashLeaf}) {
            if (cell.bytes >= kEntriesAt && HasSignature(cell.data, candidate) && !(leafOnly && candidate == kRootIndex)) kind = candidate;
        }
        if (kind.empty()) {
            why = "the cell at " + host::HexText(offset) + " is no subkey list" + (leafOnly ? " leaf" : "");
            return false;
        }
        index = kind == kRootIndex;
        step = kind == kIndexLeaf || index ? 4 : 8;
        const std::size_t count = Load<std::uint16_t>(cell.data + kCountAt);
        if (kEntriesAt + count * step > cell.bytes) {
            why = "the list at " + host::HexText(offset) + " holds more entries than its cell";
            return false;
        }
        slots.clear();
        slots.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = cell.data + kEntriesAt + i * step;
            slots.push_back({Load<std::uint32_t>(entry), step == 8 ? Load<std::uint32_t>(entry + 4) : 0});
        }
        return true;
    }

    // The list cells of `key`'s subkeys, no key of them read.
    bool ReadSubkeys(const Key& key, SubkeyList& list, std::string& what, std::string& why) const {
        list = {};
        if (key.subkeyCount == 0) return true;
        what = "a subkey list cannot be read";
        std::string_view kind;
        std::vector<ListSlot> entries;
        if (!ReadListCell(key.subkeyList, false, list.index, kind, entries, why)) return false;
        if (!list.index) {
            list.leaves.push_back({key.subkeyList, kind, std::move(entries)});
            return true;
        }
        for (const ListSlot& entry : entries) {
            SubkeyList::Leaf leaf;
            leaf.cell = entry.node;
            bool nested = false;
            if (!ReadListCell(leaf.cell, true, nested, leaf.kind, leaf.slots, why)) return false;
            list.leaves.push_back(std::move(leaf));
        }
        return true;
    }

    // The name of the subkey at `node`, read where a list names it: its cell checked as every key's.
    bool SubkeyName(HiveNode node, std::u16string& name, std::string& what, std::string& why) const {
        Key child;
        std::string childWhat;
        if (!ReadKey(node, child, childWhat, why)) {
            what = childWhat == "a key name cannot be read" ? childWhat : "a subkey list cannot be read";
            return false;
        }
        name = std::move(child.name);
        return true;
    }

    // Where `name` stands in `list`, found as Windows finds a key: by binary search across the leaves as
    // one sorted whole, reading only the keys it compares (an unsorted list hides keys from it). Each
    // name read is added to `read` when given.
    bool Locate(const SubkeyList& list, std::u16string_view name, ListPlace& place, std::vector<std::u16string>* read,
                std::string& what, std::string& why) const {
        place = {};
        std::map<HiveNode, std::u16string> names;
        const auto nameOf = [&](HiveNode node, const std::u16string*& stored) {
            auto known = names.find(node);
            if (known == names.end()) {
                std::u16string text;
                if (!SubkeyName(node, text, what, why)) return false;
                if (read != nullptr) read->push_back(text);
                known = names.emplace(node, std::move(text)).first;
            }
            stored = &known->second;
            return true;
        };
        // Whether the last key at or before leaf `i` sorts at or after the name (none: it does not).
        const auto endsAtOrAfter = [&](std::size_t i, bool& after) {
            after = false;
            for (std::size_t j = i + 1; j-- > 0;) {
                if (list.leaves[j].slots.empty()) continue;
                const std::u16string* last = nullptr;
                if (!nameOf(list.leaves[j].slots.back().node, last)) return false;
                after = host::CompareRegistryNames(*last, name) >= 0;
                break;
            }
            return true;
        };
        if (list.leaves.empty()) return true;
        std::size_t low = 0;
        std::size_t high = list.leaves.size();
        while (list.leaves.size() > 1 && low < high) {
            const std::size_t middle = low + (high - low) / 2;
            bool after = false;
            if (!endsAtOrAfter(middle, after)) return false;
            if (after) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        place.leaf = std::min(low, list.leaves.size() - 1);
        const std::vector<ListSlot>& slots = list.leaves[place.leaf].slots;
        low = 0;
        high = slots.size();
        // Ends at the first key that matches; else where the name would go.
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            const std::u16string* stored = nullptr;
            if (!nameOf(slots[middle].node, stored)) return false;
            const int order = host::CompareRegistryNames(*stored, name);
            if (order == 0) {
                place.at = middle;
                place.equal = true;
                place.stored = *stored;
                return true;
            }
            if (order < 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        place.at = low;
        return true;
    }

    // The key at `node` and its subkey list, or the whole message in `error`.
    bool ReadKeyAndSubkeys(HiveNode node, Key& key, SubkeyList& list, std::string& error) const {
        std::string what;
        std::string why;
        if (ReadKey(node, key, what, why) && ReadSubkeys(key, list, what, why)) return true;
        error = Fault(what, why);
        return false;
    }

    // The key at `parent`, its subkey list and where `name` is or would go in it.
    bool LocateChild(HiveNode parent, std::u16string_view name, Key& key, SubkeyList& list, ListPlace& place,
                     std::vector<std::u16string>* namesRead, std::string& error) const {
        if (!ReadKeyAndSubkeys(parent, key, list, error)) return false;
        std::string what;
        std::string why;
        if (Locate(list, name, place, namesRead, what, why)) return true;
        error = Fault(what, why);
        return false;
    }

    bool ReadValue(std::uint32_t offset, HiveValue& value, std::string& why) const {
        using namespace value_node;
        Cell cell;
        if (!FindCell(offset, kSignature, kNameAt, cell, why)) return false;
        const std::uint16_t nameBytes = Load<std::uint16_t>(cell.data + kNameLengthAt);
        if (nameBytes > cell.bytes - kNameAt ||
            !DecodeName(cell.data + kNameAt, nameBytes, (Load<std::uint16_t>(cell.data + value_node::kFlagsAt) & kLatin1Name) != 0, value.name)) {
            why = "the name of the value at " + host::HexText(offset) + " runs past its cell or is odd UTF-16";
            return false;
        }
        value.type = Load<std::uint32_t>(cell.data + kTypeAt);
        const std::uint32_t size = Load<std::uint32_t>(cell.data + kDataSizeAt);
        value.data.clear();
        if ((size & kDataInline) != 0) {
            const std::uint32_t length = size & ~kDataInline;
            if (length > 4) {
                why = "the value at " + host::HexText(offset) + " keeps " + std::to_string(length) + " bytes in its data field";
                return false;
            }
            value.data.assign(cell.data + kDataAt, cell.data + kDataAt + length);
            return true;
        }
        if (size == 0) return true;
        return ReadData(Load<std::uint32_t>(cell.data + kDataAt), size, value.data, why);
    }

    bool ReadData(std::uint32_t offset, std::uint32_t size, std::vector<std::uint8_t>& data, std::string& why) const {
        using namespace big_data;
        Cell cell;
        if (!FindCell(offset, cell, why)) return false;
        if (size > kSegmentBytes && minorVersion >= kFirstMinorVersion && cell.bytes >= 8 && HasSignature(cell.data, kSignature)) {
            const std::uint32_t segments = Load<std::uint16_t>(cell.data + kSegmentCountAt);
            Cell list;
            if (!FindCell(Load<std::uint32_t>(cell.data + kSegmentListAt), list, why)) return false;
            if (list.bytes < 4u * segments) {
                why = "the segment list at " + host::HexText(list.offset) + " is shorter than its count";
                return false;
            }
            for (std::uint32_t i = 0; i < segments && data.size() < size; ++i) {
                Cell segment;
                if (!FindCell(Load<std::uint32_t>(list.data + 4 * i), segment, why)) return false;
                const std::uint32_t take = std::min<std::uint32_t>(
                    {segment.bytes, kSegmentBytes, size - static_cast<std::uint32_t>(data.size())});
                data.insert(data.end(), segment.data, segment.data + take);
            }
            if (data.size() != size) {
                why = "the segments at " + host::HexText(offset) + " hold less than the value's " + std::to_string(size) + " bytes";
                return false;
            }
            return true;
        }
        if (cell.bytes < size) {
            why = "the data cell at " + host::HexText(offset) + " is shorter than the value's " + std::to_string(size) + " bytes";
            return false;
        }
        data.assign(cell.data, cell.data + size);
        return true;
    }

    // The values of `key` with the cells that hold them.
    bool ReadValues(const Key& key, std::vector<std::pair<HiveValue, std::uint32_t>>& values, std::string& what,
                    std::string& why) const {
        values.clear();
        if (key.valueCount == 0) return true;
        what = "a value list cannot be read";
        Cell list;
        if (!FindCell(key.valueList, list, why)) return false;
        if (list.bytes / 4 < key.valueCount) {
            why = "the value list at " + host::HexText(key.valueList) + " is shorter than its count";
            return false;
        }
        what = "a value cannot be read";
        for (std::uint32_t i = 0; i < key.valueCount; ++i) {
            const std::uint32_t cell = Load<std::uint32_t>(list.data + 4 * i);
            HiveValue value;
            if (!ReadValue(cell, value, why)) return false;
            values.emplace_back(std::move(value), cell);
        }
        return true;
    }

    // ---- Writing ----

    static void Touch(Bin& bin) {
        if (!bin.changed && !bin.isNew) bin.original = bin.bytes;
        bin.changed = true;
    }

    // A new used cell of at least `dataBytes`, zeroed: the best fitting free cell of a bin the run has
    // read (bins it changed first), else a new bin at the end.
    Cell Allocate(std::uint32_t dataBytes) {
        const std::uint32_t need = CellBytesFor(dataBytes);
        Bin* best = nullptr;
        std::uint32_t bestAt = 0;
        std::int32_t bestSize = 0;
        for (const bool changedOnly : {true, false}) {
            for (auto& [start, bin] : bins) {
                if (changedOnly && !bin.changed) continue;
                for (const auto& [at, size] : bin.cells) {
                    if (size >= static_cast<std::int32_t>(need) && (best == nullptr || size < bestSize)) {
                        best = &bin;
                        bestAt = at;
                        bestSize = size;
                    }
                }
            }
            if (best != nullptr) break;
        }
        if (best == nullptr) {
            best = Grow(need);
            bestAt = kBinHeader;
            bestSize = static_cast<std::int32_t>(best->size - kBinHeader);
        }
        Touch(*best);
        const std::uint32_t rest = static_cast<std::uint32_t>(bestSize) - (bestSize - need >= kCellAlignment ? need : bestSize);
        const std::uint32_t used = static_cast<std::uint32_t>(bestSize) - rest;
        best->cells[bestAt] = -static_cast<std::int32_t>(used);
        Store<std::uint32_t>(best->bytes.data() + bestAt, static_cast<std::uint32_t>(-static_cast<std::int32_t>(used)));
        std::memset(best->bytes.data() + bestAt + kCellSizeBytes, 0, used - kCellSizeBytes);
        if (rest != 0) {
            best->cells[bestAt + used] = static_cast<std::int32_t>(rest);
            Store<std::uint32_t>(best->bytes.data() + bestAt + used, rest);
        }
        Cell cell;
        cell.offset = best->start + bestAt;
        cell.bin = best;
        cell.data = best->bytes.data() + bestAt + kCellSizeBytes;
        cell.bytes = used - kCellSizeBytes;
        return cell;
    }

    Bin* Grow(std::uint32_t need) {
        Bin bin;
        bin.start = binsSize;
        bin.size = (kBinHeader + need + kBinBytes - 1) / kBinBytes * kBinBytes;
        bin.bytes.assign(bin.size, 0);
        bin.isNew = true;
        std::memcpy(bin.bytes.data(), kBinSignature, sizeof kBinSignature);
        Store<std::uint32_t>(bin.bytes.data() + kBinOffsetAt, bin.start);
        Store<std::uint32_t>(bin.bytes.data() + kBinSizeAt, bin.size);
        Store<std::uint64_t>(bin.bytes.data() + kBinTimeAt, writeTime);
        Store<std::uint32_t>(bin.bytes.data() + kBinHeader, bin.size - kBinHeader);
        bin.cells.emplace(kBinHeader, static_cast<std::int32_t>(bin.size - kBinHeader));
        binsSize += bin.size;
        Store<std::uint32_t>(source.baseBlock.data() + kBinsSizeAt, binsSize);
        SealBaseBlock(source.baseBlock.data());
        return &bins.emplace(bin.start, std::move(bin)).first->second;
    }

    std::uint8_t* Writable(const Cell& cell) {
        Touch(*cell.bin);
        return cell.data;
    }

    // The kind of leaf the writer makes for a new list: lh from minor version 5 on, lf before.
    [[nodiscard]] std::string_view LeafKind() const {
        return minorVersion >= subkey_list::kFirstHashMinorVersion ? subkey_list::kHashLeaf : subkey_list::kFastLeaf;
    }

    // What an entry for `name` keeps beside its node in a leaf of `kind`: the hash of the upper-cased
    // name in an lh leaf, the low bytes of its first four units in an lf leaf.
    [[nodiscard]] static std::uint32_t SlotExtra(std::u16string_view name, std::string_view kind) {
        if (kind == subkey_list::kHashLeaf) return NameHash(Upper(name));
        std::uint32_t hint = 0;
        for (std::size_t unit = 0; unit < 4 && unit < name.size(); ++unit) hint |= static_cast<std::uint32_t>(name[unit] & 0xFF) << (8 * unit);
        return hint;
    }

    // Makes `leaf` one the writer can write again with its entries' stored slots: an lf or lh leaf is
    // one already; an li leaf, which keeps no hint, becomes one of the writer's kind, its keys' names
    // read to work the hints or hashes out.
    bool ToWritableKind(SubkeyList::Leaf& leaf, std::string& what, std::string& why) const {
        if (leaf.kind == subkey_list::kFastLeaf || leaf.kind == subkey_list::kHashLeaf) return true;
        leaf.kind = LeafKind();
        for (ListSlot& slot : leaf.slots) {
            std::u16string name;
            if (!SubkeyName(slot.node, name, what, why)) return false;
            slot.extra = SlotExtra(name, leaf.kind);
        }
        return true;
    }

    std::uint32_t WriteLeaf(const std::vector<ListSlot>& slots, std::string_view kind) {
        using namespace subkey_list;
        Cell cell = Allocate(static_cast<std::uint32_t>(kEntriesAt + 8 * slots.size()));
        std::memcpy(cell.data, kind.data(), 2);
        Store<std::uint16_t>(cell.data + kCountAt, static_cast<std::uint16_t>(slots.size()));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Store<std::uint32_t>(cell.data + kEntriesAt + 8 * i, slots[i].node);
            Store<std::uint32_t>(cell.data + kEntriesAt + 8 * i + 4, slots[i].extra);
        }
        return cell.offset;
    }

    std::uint32_t WriteIndex(const std::vector<std::uint32_t>& leaves) {
        using namespace subkey_list;
        Cell cell = Allocate(static_cast<std::uint32_t>(kEntriesAt + 4 * leaves.size()));
        std::memcpy(cell.data, kRootIndex.data(), 2);
        Store<std::uint16_t>(cell.data + kCountAt, static_cast<std::uint16_t>(leaves.size()));
        for (std::size_t i = 0; i < leaves.size(); ++i) Store<std::uint32_t>(cell.data + kEntriesAt + 4 * i, leaves[i]);
        return cell.offset;
    }

    // Leaves of `kind` of at most kLeafEntries keys each, in order, for `slots`.
    std::vector<std::uint32_t> WriteLeaves(const std::vector<ListSlot>& slots, std::string_view kind) {
        std::vector<std::uint32_t> leaves;
        const std::size_t count = (slots.size() + kLeafEntries - 1) / kLeafEntries;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t from = slots.size() * i / count;
            const std::size_t to = slots.size() * (i + 1) / count;
            leaves.push_back(WriteLeaf({slots.begin() + static_cast<std::ptrdiff_t>(from),
                                        slots.begin() + static_cast<std::ptrdiff_t>(to)},
                                       kind));
        }
        return leaves;
    }

    // The list written anew for `list` with the leaf at `changed` now holding `slots` (in order) as a
    // leaf of `kind`: the other leaves are kept as they are. Gives kNoCell when no key is left.
    std::uint32_t Rewrite(const SubkeyList& list, std::size_t changed, const std::vector<ListSlot>& slots, std::string_view kind) {
        if (!list.index) {
            if (slots.empty()) return kNoCell;
            const std::vector<std::uint32_t> leaves = WriteLeaves(slots, kind);
            return leaves.size() == 1 ? leaves[0] : WriteIndex(leaves);
        }
        std::vector<std::uint32_t> leaves;
        for (std::size_t i = 0; i < list.leaves.size(); ++i) {
            if (i != changed) {
                leaves.push_back(list.leaves[i].cell);
            } else if (!slots.empty()) {
                for (const std::uint32_t leaf : WriteLeaves(slots, kind)) leaves.push_back(leaf);
            }
        }
        return leaves.empty() ? kNoCell : WriteIndex(leaves);
    }

    void TouchKey(const Key& key) { Store<std::uint64_t>(Writable(key.cell) + key_node::kLastWrittenAt, writeTime); }

    void SetSubkeys(const Key& key, std::uint32_t list, std::uint32_t count) {
        std::uint8_t* data = Writable(key.cell);
        Store<std::uint32_t>(data + key_node::kSubkeyListAt, count == 0 ? kNoCell : list);
        Store<std::uint32_t>(data + key_node::kSubkeyCountAt, count);
        TouchKey(key);
    }

    std::uint32_t WriteValue(const HiveValue& value) {
        using namespace value_node;
        const bool latin1 = FitsLatin1(value.name);
        const std::size_t nameBytes = NameBytes(value.name, latin1);
        const auto size = static_cast<std::uint32_t>(value.data.size());
        std::uint32_t dataField = 0;
        std::uint32_t sizeField = size;
        if (size <= 4) {
            sizeField |= kDataInline;
            for (std::uint32_t i = 0; i < size; ++i) dataField |= static_cast<std::uint32_t>(value.data[i]) << (8 * i);
        } else if (size > big_data::kSegmentBytes && minorVersion >= big_data::kFirstMinorVersion) {
            dataField = WriteSegments(value.data);
        } else {
            Cell data = Allocate(size);
            std::memcpy(data.data, value.data.data(), size);
            dataField = data.offset;
        }
        Cell cell = Allocate(static_cast<std::uint32_t>(kNameAt + nameBytes));
        std::memcpy(cell.data, kSignature.data(), 2);
        Store<std::uint16_t>(cell.data + kNameLengthAt, static_cast<std::uint16_t>(nameBytes));
        Store<std::uint32_t>(cell.data + kDataSizeAt, sizeField);
        Store<std::uint32_t>(cell.data + kDataAt, dataField);
        Store<std::uint32_t>(cell.data + kTypeAt, value.type);
        Store<std::uint16_t>(cell.data + value_node::kFlagsAt, latin1 ? kLatin1Name : 0);
        EncodeName(cell.data + kNameAt, value.name, latin1);
        return cell.offset;
    }

    std::uint32_t WriteSegments(const std::vector<std::uint8_t>& data) {
        using namespace big_data;
        const auto count = static_cast<std::uint32_t>((data.size() + kSegmentBytes - 1) / kSegmentBytes);
        std::vector<std::uint32_t> segments;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t from = static_cast<std::size_t>(i) * kSegmentBytes;
            const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(kSegmentBytes, data.size() - from));
            Cell segment = Allocate(take);
            std::memcpy(segment.data, data.data() + from, take);
            segments.push_back(segment.offset);
        }
        Cell list = Allocate(4 * count);
        for (std::uint32_t i = 0; i < count; ++i) Store<std::uint32_t>(list.data + 4 * i, segments[i]);
        Cell cell = Allocate(8);
        std::memcpy(cell.data, kSignature.data(), 2);
        Store<std::uint16_t>(cell.data + kSegmentCountAt, static_cast<std::uint16_t>(count));
        Store<std::uint32_t>(cell.data + kSegmentListAt, list.offset);
        return cell.offset;
    }
};

HiveFile::HiveFile() = default;
HiveFile::HiveFile(HiveFile&&) noexcept = default;
HiveFile& HiveFile::operator=(HiveFile&&) noexcept = default;
HiveFile::~HiveFile() = default;

bool HiveFile::Open(HiveSource source, std::uint64_t fileBytes, const std::string& name, std::string& error) {
    state.reset();
    auto opened = std::make_unique<State>();
    opened->name = name;
    const std::uint8_t* base = source.baseBlock.data();
    if (fileBytes < kBaseBlockBytes && source.overlay.empty()) {
        error = name + ": not a registry hive (shorter than its base block)";
        return false;
    }
    if (std::memcmp(base, kBaseBlockSignature, sizeof kBaseBlockSignature) != 0) {
        error = name + ": not a registry hive (no \"regf\" signature)";
        return false;
    }
    if (Load<std::uint32_t>(base + kFileTypeAt) != kPrimaryFile) {
        error = name + ": not a primary hive file (file type " + std::to_string(Load<std::uint32_t>(base + kFileTypeAt)) + ")";
        return false;
    }
    opened->binsSize = Load<std::uint32_t>(base + kBinsSizeAt);
    opened->minorVersion = Load<std::uint32_t>(base + kMinorVersionAt);
    if (opened->binsSize == 0 || opened->binsSize % kBinBytes != 0) {
        error = name + ": a damaged hive: its bins size " + host::HexText(opened->binsSize) +
                " is not a whole number of 4 KiB bins; the file is left as it is";
        return false;
    }
    if (source.overlay.empty() && fileBytes - kBaseBlockBytes < opened->binsSize) {
        error = name + ": a damaged hive: its base block declares " + host::HexText(opened->binsSize) +
                " bytes of bins, the file holds " + host::HexText(fileBytes - kBaseBlockBytes) + " (cut short); the file is left as it is";
        return false;
    }
    opened->source = std::move(source);
    Key root;
    std::string what;
    std::string why;
    if (!opened->ReadKey(Load<std::uint32_t>(opened->source.baseBlock.data() + kRootCellAt), root, what, why)) {
        error = name + ": the hive has no valid root key (" + why + ")";
        return false;
    }
    state = std::move(opened);
    return true;
}

HiveNode HiveFile::Root() const { return Load<std::uint32_t>(state->source.baseBlock.data() + kRootCellAt); }

bool HiveFile::Children(HiveNode node, std::vector<HiveChild>& children, std::string& error) const {
    children.clear();
    Key key;
    SubkeyList list;
    if (!state->ReadKeyAndSubkeys(node, key, list, error)) return false;
    children.reserve(list.Count());
    for (const SubkeyList::Leaf& leaf : list.leaves) {
        for (const ListSlot& slot : leaf.slots) {
            HiveChild child{{}, slot.node};
            std::string what;
            std::string why;
            if (!state->SubkeyName(slot.node, child.name, what, why)) {
                error = state->Fault(what, why);
                return false;
            }
            children.push_back(std::move(child));
        }
    }
    return true;
}

bool HiveFile::FindChild(HiveNode parent, std::u16string_view name, HiveChild& found, std::string& error,
                         std::vector<std::u16string>* namesRead) const {
    found = {};
    Key key;
    SubkeyList list;
    ListPlace place;
    if (!state->LocateChild(parent, name, key, list, place, namesRead, error)) return false;
    if (place.equal) found = {std::move(place.stored), list.leaves[place.leaf].slots[place.at].node};
    return true;
}

bool HiveFile::Values(HiveNode node, std::vector<HiveValue>& values, std::string& error) const {
    values.clear();
    Key key;
    std::vector<std::pair<HiveValue, std::uint32_t>> cells;
    std::string what;
    std::string why;
    if (!state->ReadKey(node, key, what, why) || !state->ReadValues(key, cells, what, why)) {
        error = state->Fault(what, why);
        return false;
    }
    for (auto& [value, cell] : cells) values.push_back(std::move(value));
    return true;
}

void HiveFile::SetWriteTime(std::uint64_t fileTime) { state->writeTime = fileTime; }

bool HiveFile::AddChild(HiveNode parent, const std::u16string& name, HiveNode& child, std::string& error) {
    using namespace key_node;
    Key key;
    SubkeyList list;
    // Into the leaf whose last key sorts at or after the new one (the last leaf when none does), before
    // the first key there that sorts after it: the same search that finds keys.
    ListPlace place;
    if (!state->LocateChild(parent, name, key, list, place, nullptr, error)) return false;
    std::string what;
    std::string why;
    if (!list.leaves.empty() && !state->ToWritableKind(list.leaves[place.leaf], what, why)) {
        error = state->Fault(what, why);
        return false;
    }
    if (place.equal) {
        error = state->Fault("cannot add the key " + host::Utf8FromUtf16(name), "its parent holds a key of that name");
        return false;
    }
    Cell securityCell;
    if (!state->FindCell(key.security, security::kSignature, security::kDescriptorAt, securityCell, why)) {
        error = state->Fault("cannot add the key " + host::Utf8FromUtf16(name) + ": its parent has a damaged security cell", why);
        return false;
    }
    std::uint8_t* shared = state->Writable(securityCell);
    Store<std::uint32_t>(shared + security::kReferencesAt, Load<std::uint32_t>(shared + security::kReferencesAt) + 1);

    const bool latin1 = FitsLatin1(name);
    Cell cell = state->Allocate(static_cast<std::uint32_t>(kNameAt + NameBytes(name, latin1)));
    std::uint8_t* data = cell.data;
    std::memcpy(data, kSignature.data(), 2);
    Store<std::uint16_t>(data + key_node::kFlagsAt, latin1 ? kLatin1Name : 0);
    Store<std::uint64_t>(data + key_node::kLastWrittenAt, state->writeTime);
    Store<std::uint32_t>(data + kParentAt, parent);
    for (const std::size_t none : {kSubkeyListAt, kVolatileSubkeyListAt, kValueListAt, kClassNameAt}) Store<std::uint32_t>(data + none, kNoCell);
    Store<std::uint32_t>(data + kSecurityAt, key.security);
    Store<std::uint16_t>(data + kNameLengthAt, static_cast<std::uint16_t>(NameBytes(name, latin1)));
    EncodeName(data + kNameAt, name, latin1);
    child = cell.offset;

    // The other entries keep the slots they have; only the new one's hint or hash is worked out.
    std::vector<ListSlot> slots;
    std::string_view kind = state->LeafKind();
    if (!list.leaves.empty()) {
        slots = list.leaves[place.leaf].slots;
        kind = list.leaves[place.leaf].kind;
    }
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(place.at), ListSlot{child, State::SlotExtra(name, kind)});
    // The count the list holds from now on, whatever the key said before.
    const std::uint32_t count = list.Count() + 1;
    state->SetSubkeys(key, state->Rewrite(list, place.leaf, slots, kind), count);
    std::uint8_t* parentData = state->Writable(key.cell);
    const auto longest = static_cast<std::uint32_t>(2 * name.size());
    if (Load<std::uint32_t>(parentData + kLargestSubkeyNameAt) < longest) Store<std::uint32_t>(parentData + kLargestSubkeyNameAt, longest);
    return true;
}

bool HiveFile::DeleteChild(HiveNode parent, HiveNode child, std::string& error) {
    Key key;
    SubkeyList list;
    if (!state->ReadKeyAndSubkeys(parent, key, list, error)) return false;
    for (std::size_t i = 0; i < list.leaves.size(); ++i) {
        SubkeyList::Leaf& leaf = list.leaves[i];
        const auto kept = std::remove_if(leaf.slots.begin(), leaf.slots.end(), [&](const ListSlot& slot) { return slot.node == child; });
        if (kept == leaf.slots.end()) continue;
        leaf.slots.erase(kept, leaf.slots.end());
        std::string what;
        std::string why;
        if (!state->ToWritableKind(leaf, what, why)) {
            error = state->Fault(what, why);
            return false;
        }
        const std::uint32_t count = list.Count();
        const std::uint32_t rewritten = state->Rewrite(list, i, leaf.slots, leaf.kind);
        state->SetSubkeys(key, rewritten, count);
        return true;
    }
    error = state->Fault("cannot delete a key", "the key at " + host::HexText(child) + " is not among its parent's subkeys");
    return false;
}

bool HiveFile::SetValues(HiveNode node, const std::vector<HiveValue>& values, std::string& error) {
    using namespace key_node;
    Key key;
    std::vector<std::pair<HiveValue, std::uint32_t>> old;
    std::string what;
    std::string why;
    if (!state->ReadKey(node, key, what, why)) {
        error = state->Fault(what, why);
        return false;
    }
    // A key whose values cannot be read gets new cells for all of them.
    if (!state->ReadValues(key, old, what, why)) old.clear();
    std::vector<std::uint32_t> cells;
    std::uint32_t longestName = 0;
    std::uint32_t longestData = 0;
    for (const HiveValue& value : values) {
        const auto same = std::find_if(old.begin(), old.end(), [&](const auto& entry) { return entry.first == value; });
        cells.push_back(same != old.end() ? same->second : state->WriteValue(value));
        longestName = std::max(longestName, static_cast<std::uint32_t>(2 * value.name.size()));
        longestData = std::max(longestData, static_cast<std::uint32_t>(value.data.size()));
    }
    std::uint32_t list = kNoCell;
    if (!cells.empty()) {
        Cell cell = state->Allocate(static_cast<std::uint32_t>(4 * cells.size()));
        for (std::size_t i = 0; i < cells.size(); ++i) Store<std::uint32_t>(cell.data + 4 * i, cells[i]);
        list = cell.offset;
    }
    std::uint8_t* data = state->Writable(key.cell);
    Store<std::uint32_t>(data + kValueCountAt, static_cast<std::uint32_t>(cells.size()));
    Store<std::uint32_t>(data + kValueListAt, list);
    Store<std::uint32_t>(data + kLargestValueNameAt, longestName);
    Store<std::uint32_t>(data + kLargestValueDataAt, longestData);
    state->TouchKey(key);
    return true;
}

bool HiveFile::Changed() const {
    return std::any_of(state->bins.begin(), state->bins.end(), [](const auto& entry) { return entry.second.changed; });
}

HivePages HiveFile::ChangedPages() const {
    HivePages pages;
    for (const auto& [start, bin] : state->bins) {
        if (!bin.changed) continue;
        for (std::uint32_t at = 0; at < bin.size; at += kPageBytes) {
            if (!bin.isNew && std::memcmp(bin.bytes.data() + at, bin.original.data() + at, kPageBytes) == 0) continue;
            HivePage& page = pages[start + at];
            std::memcpy(page.data(), bin.bytes.data() + at, kPageBytes);
        }
    }
    return pages;
}

std::uint32_t HiveFile::BinsSize() const { return state->binsSize; }
const std::array<std::uint8_t, 4096>& HiveFile::BaseBlock() const { return state->source.baseBlock; }
const std::string& HiveFile::Name() const { return state->name; }

std::size_t HiveFile::BinsRead() const {
    return static_cast<std::size_t>(std::count_if(state->bins.begin(), state->bins.end(), [](const auto& entry) { return !entry.second.isNew; }));
}

std::uint64_t FileTimeNow() {
    constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::string WithChanges(std::string bytes, const HiveFile& hive) {
    bytes.resize(std::max<std::size_t>(bytes.size(), kFirstBinAt + hive.BinsSize()), '\0');
    std::memcpy(bytes.data(), hive.BaseBlock().data(), kBaseBlockBytes);
    for (const auto& [offset, page] : hive.ChangedPages()) std::memcpy(bytes.data() + kFirstBinAt + offset, page.data(), page.size());
    return bytes;
}

}  // namespace regscript
