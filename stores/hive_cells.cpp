// The raw cells of a hive file, read without libhivex: whether the file is whole (its bins cover what its
// base block declares), and whether the cells that a change makes libhivex free or rewrite are sound.
#include "stores/hive_cells.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace regscript {
namespace {

constexpr std::size_t kBaseBlockBytes = 0x1000;
constexpr std::size_t kBinsSizeAt = 0x28;
constexpr std::size_t kRootCellAt = 0x24;
constexpr std::size_t kBinHeaderBytes = 0x20;
constexpr std::size_t kBinUnit = 0x1000;
// Stands in a key's class name or security field for "there is none". The subkey and value list
// fields are not tested against it: their counts say whether there is a list.
constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
// Top bit of a value's length field. When it is set, the field at kValueDataCell is not a cell
// offset and must not be followed.
constexpr std::uint32_t kDataInline = 0x80000000u;

// Fields of the cells, from the start of a cell's data (after its 4-byte size).
constexpr std::size_t kKeySubkeys = 0x14;
constexpr std::size_t kKeySubkeyList = 0x1C;
constexpr std::size_t kKeyValues = 0x24;
constexpr std::size_t kKeyValueList = 0x28;
constexpr std::size_t kKeySecurity = 0x2C;
constexpr std::size_t kKeyClassName = 0x30;
// The least data a key cell must have before ReadKey touches it; the furthest field read ends at
// 0x30 + 4 = 0x34, well inside.
constexpr std::size_t kKeyFixedBytes = 0x4C;
constexpr std::size_t kValueDataLength = 0x04;
constexpr std::size_t kValueDataCell = 0x08;
constexpr std::size_t kValueFixedBytes = 0x14;
constexpr std::size_t kSecurityNext = 0x04;
constexpr std::size_t kSecurityPrevious = 0x08;
constexpr std::size_t kSecurityUsers = 0x0C;
constexpr std::size_t kSecurityFixedBytes = 0x10;
constexpr std::size_t kListCount = 0x02;
constexpr std::size_t kListEntries = 0x04;

std::string Hex(std::size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

// Does no bounds check: the caller must already know that `at` + 4 lies within `bytes`.
std::uint32_t U32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);  // the file and the host are little-endian
    return value;
}

std::uint16_t U16(const std::string& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// A cell offset as the file stores it (from the first bin), made an offset in the file.
std::size_t InFile(std::uint32_t stored) { return kBaseBlockBytes + stored; }

}  // namespace

// Starts from a clean slate, so one object can read several hives in turn. The checks rest on the
// cell starts and reference counts built here, so they mean something only after this returned
// true.
bool HiveCells::Read(std::string fileBytes, std::string& error) {
    bytes = std::move(fileBytes);
    // One slot for each 4-byte position, since cells start on multiples of 4: the cell at 0x1020
    // has slot 0x408. The extra slot covers a size that is not a multiple of 4.
    usedStarts.assign(bytes.size() / 4 + 1, false);
    references.assign(bytes.size() / 4 + 1, 0);
    dangling = 0;
    freed.clear();
    parentsChecked.clear();
    securityUses.clear();
    // The size test comes first: it keeps the fixed reads of the base block in range and the
    // subtraction from bytes.size() below from wrapping.
    if (bytes.size() < kBaseBlockBytes + kBinHeaderBytes || bytes.compare(0, 4, "regf") != 0) {
        error = "the hive has no base block and bin";
        return false;
    }
    const std::size_t declared = U32(bytes, kBinsSizeAt);
    if (declared == 0 || declared % kBinUnit != 0) {
        error = "the base block declares " + Hex(declared) + " bytes of bins, not a whole number of 4 KiB bins";
        return false;
    }
    // With a file of 0x3000 bytes there is room for 0x2000 bytes of bins; a declared 0x3000 is
    // refused as going up to 0x4000.
    if (declared > bytes.size() - kBaseBlockBytes) {
        error = "the base block declares bins up to " + Hex(kBaseBlockBytes + declared) + ", but the file ends at " +
                Hex(bytes.size()) + " (cut short)";
        return false;
    }
    const std::size_t end = kBaseBlockBytes + declared;
    std::vector<std::size_t> usedCells;
    for (std::size_t bin = kBaseBlockBytes; bin < end;) {
        const std::size_t binBytes = end - bin < kBinHeaderBytes ? 0 : U32(bytes, bin + 8);
        // A bin states its own offset counted from the first bin, so the one at 0x3000 in the file
        // must say 0x2000. A bin that was moved or left over from elsewhere fails here even with
        // the right signature.
        if (end - bin < kBinHeaderBytes || bytes.compare(bin, 4, "hbin") != 0 || U32(bytes, bin + 4) != bin - kBaseBlockBytes) {
            error = "no bin at " + Hex(bin) + ", where the bins that the base block declares go on to " + Hex(end);
            return false;
        }
        if (binBytes < kBinUnit || binBytes % kBinUnit != 0 || binBytes > end - bin) {
            error = "the bin at " + Hex(bin) + " gives its size as " + Hex(binBytes) + ", which the bins up to " +
                    Hex(end) + " cannot hold";
            return false;
        }
        const std::size_t binEnd = bin + binBytes;
        for (std::size_t cell = bin + kBinHeaderBytes; cell < binEnd;) {
            const auto size = static_cast<std::int32_t>(U32(bytes, cell));
            // The sign tells used from free: a stored 0xFFFFFFE0 is -32, a used cell of 32 bytes,
            // while 32 is a free one. Widening to 64 bits before negating keeps the most negative
            // 32-bit size from overflowing.
            const std::size_t cellBytes = size < 0 ? std::size_t{0} - static_cast<std::size_t>(static_cast<std::int64_t>(size))
                                                   : static_cast<std::size_t>(size);
            // A size of 0 would keep the walk at one place forever. Cells that pass have at least
            // 8 bytes and end within their bin, which is what lets later code subtract 4 from a
            // cell's size and read its data without testing again.
            if (cellBytes <= 4 || cellBytes % 4 != 0 || cellBytes > binEnd - cell) {
                error = "the cell at " + Hex(cell) + " does not fit its bin";
                return false;
            }
            if (size < 0) {
                usedStarts[cell / 4] = true;
                usedCells.push_back(cell);
            }
            cell += cellBytes;
        }
        bin = binEnd;
    }
    // Other bytes after the declared end are let through; only a further bin signature right there
    // shows that the declared size is too small.
    if (bytes.size() - end >= 4 && bytes.compare(end, 4, "hbin") == 0) {
        error = "the bins go on past " + Hex(end) + ", where the base block says they end";
        return false;
    }
    // Has to follow the walk, as Has() knows a cell only by the starts marked there.
    if (!Has(InFile(U32(bytes, kRootCellAt)), "nk")) {
        error = "the base block's root is no key cell";
        return false;
    }
    // Counted in a second pass because a cell may name one further on in the file, whose start the
    // walk had not yet marked.
    CountReferences(usedCells);
    return true;
}

// The offsets each used cell holds, read as freeing reads them: a key's subkey list (when it counts
// subkeys), value list and the value cells in it (when it counts values) and class name; a list's keys
// or lists; a value's data cell (when not held in the value cell).
void HiveCells::CountReferences(const std::vector<std::size_t>& usedCells) {
    for (const std::size_t cell : usedCells) {
        std::size_t cellBytes = 0;
        static_cast<void>(CellBytes(cell, cellBytes));
        const std::size_t data = cell + 4;
        const std::size_t dataBytes = cellBytes - 4;
        if (dataBytes < 4) continue;
        if (bytes.compare(data, 2, "nk") == 0 && dataBytes >= kKeyFixedBytes) {
            Key fields;
            std::string ignored;
            static_cast<void>(ReadKey(cell, fields, ignored));
            // The key's security cell is not counted: keys share it, and CheckDeleted goes by the
            // user count that cell holds itself.
            if (fields.subkeys != 0) Refer(InFile(fields.subkeyList));
            if (fields.className != kNoCell) Refer(InFile(fields.className));
            if (fields.values != 0) {
                const std::size_t list = InFile(fields.valueList);
                Refer(list);
                std::size_t listBytes = 0;
                // A list too small for the key's count has none of its entries counted, so nothing
                // is read past the cell.
                if (CellBytes(list, listBytes) && fields.values <= (listBytes - 4) / 4) {
                    for (std::size_t i = 0; i < fields.values; ++i) Refer(InFile(U32(bytes, list + 4 + i * 4)));
                }
            }
        } else if (bytes.compare(data, 2, "vk") == 0 && dataBytes >= kValueFixedBytes) {
            if ((U32(bytes, data + kValueDataLength) & kDataInline) == 0) Refer(InFile(U32(bytes, data + kValueDataCell)));
        } else if (bytes.compare(data, 2, "lf") == 0 || bytes.compare(data, 2, "lh") == 0 ||
                   bytes.compare(data, 2, "li") == 0 || bytes.compare(data, 2, "ri") == 0) {
            const std::size_t entryBytes = bytes[data + 1] == 'f' || bytes[data + 1] == 'h' ? 8 : 4;
            // Takes no more entries than fit, where SubkeyLists refuses such a list. An "lf" cell
            // of 0x20 bytes has 0x1C of data, 0x18 of them after the list's head: 3 entries of 8,
            // even if it claims 5.
            const std::size_t count = std::min<std::size_t>(U16(bytes, data + kListCount), (dataBytes - kListEntries) / entryBytes);
            for (std::size_t i = 0; i < count; ++i) Refer(InFile(U32(bytes, data + kListEntries + i * entryBytes)));
        }
    }
}

// Stopping at 255 loses nothing that matters: Free only asks whether the count is exactly 1, and a
// count that stops can never come round to 1 again.
void HiveCells::Refer(std::size_t at) {
    if (!IsUsedCell(at)) {
        ++dangling;
    } else if (references[at / 4] < 255) {
        ++references[at / 4];
    }
}

// An offset into the middle of a cell, to a free cell or past the end is no used cell, and neither
// is one that Free has taken. Later walks therefore see the hive as if the earlier changes had
// been made, though `bytes` stays as read.
bool HiveCells::IsUsedCell(std::size_t at) const {
    return at % 4 == 0 && at < bytes.size() && usedStarts[at / 4] && freed.count(at) == 0;
}

// Needs no test of the sign, since only cells with a negative size are marked as used. `cellBytes`
// is left alone when this returns false.
bool HiveCells::CellBytes(std::size_t at, std::size_t& cellBytes) const {
    if (!IsUsedCell(at)) return false;
    cellBytes = static_cast<std::size_t>(-static_cast<std::int64_t>(static_cast<std::int32_t>(U32(bytes, at))));
    return true;
}

bool HiveCells::Has(std::size_t at, const char* id) const {
    std::size_t cellBytes = 0;
    return CellBytes(at, cellBytes) && cellBytes >= 6 && bytes.compare(at + 4, 2, id) == 0;
}

// Gives the offsets as stored. Before passing one to InFile, a caller must look at the matching
// count, or at kNoCell for the class name and security cell.
bool HiveCells::ReadKey(HiveCell key, Key& fields, std::string& error) const {
    std::size_t cellBytes = 0;
    if (!Has(key, "nk") || !CellBytes(key, cellBytes) || cellBytes - 4 < kKeyFixedBytes) {
        error = "the key cell at " + Hex(key) + " is damaged";
        return false;
    }
    const std::size_t data = key + 4;
    fields.subkeys = U32(bytes, data + kKeySubkeys);
    fields.subkeyList = U32(bytes, data + kKeySubkeyList);
    fields.values = U32(bytes, data + kKeyValues);
    fields.valueList = U32(bytes, data + kKeyValueList);
    fields.security = U32(bytes, data + kKeySecurity);
    fields.className = U32(bytes, data + kKeyClassName);
    return true;
}

// Appends to `lists` every list cell it passes, the index included, and to `children` the keys
// they name; null `children` is for a caller that only needs the lists. The key's count only
// decides whether there is a list; how many entries to read comes from each list.
bool HiveCells::SubkeyLists(const Key& fields, std::vector<std::size_t>& lists, std::vector<HiveCell>* children,
                            std::string& error) const {
    if (fields.subkeys == 0) return true;
    // An index of lists (ri) names lists of keys (lf, lh, li); those name the keys.
    std::vector<std::size_t> pending{InFile(fields.subkeyList)};
    bool top = true;
    while (!pending.empty()) {
        const std::size_t list = pending.back();
        pending.pop_back();
        std::size_t cellBytes = 0;
        // Only the first list may be an index. One index inside another is refused as damaged,
        // which keeps the walk two levels deep and sure to end even when lists name each other in
        // a circle.
        const bool index = top && Has(list, "ri");
        const bool hashed = Has(list, "lf") || Has(list, "lh");
        if (!(index || hashed || Has(list, "li")) || !CellBytes(list, cellBytes) || cellBytes - 4 < kListEntries) {
            error = "the subkey list at " + Hex(list) + " is damaged";
            return false;
        }
        const std::size_t count = U16(bytes, list + 4 + kListCount);
        const std::size_t entryBytes = hashed ? 8 : 4;
        // A cell of 0x10 bytes has 8 left for entries: two in an "li" or "ri" list, one in an "lf"
        // or "lh".
        if (count > (cellBytes - 4 - kListEntries) / entryBytes) {
            error = "the subkey list at " + Hex(list) + " names more keys than it holds";
            return false;
        }
        lists.push_back(list);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = InFile(U32(bytes, list + 4 + kListEntries + i * entryBytes));
            if (index) {
                pending.push_back(entry);
            } else if (!Has(entry, "nk")) {
                error = "the subkey list at " + Hex(list) + " names " + Hex(entry) + ", which is no key cell";
                return false;
            } else if (children != nullptr) {
                children->push_back(entry);
            }
        }
        top = false;
    }
    return true;
}

// Appends the value list, then each value cell followed by its data cell if it has one. A cell
// named twice is appended twice, and Free then refuses the second.
bool HiveCells::ValueCells(const Key& fields, std::vector<std::size_t>& cells, std::string& error) const {
    if (fields.values == 0) return true;
    const std::size_t list = InFile(fields.valueList);
    std::size_t cellBytes = 0;
    // Dividing the room instead of multiplying the count keeps a huge count from overflowing. A
    // list cell of 0x10 bytes holds at most 3 values.
    if (!CellBytes(list, cellBytes) || fields.values > (cellBytes - 4) / 4) {
        error = "the value list at " + Hex(list) + " is damaged";
        return false;
    }
    cells.push_back(list);
    for (std::size_t i = 0; i < fields.values; ++i) {
        const std::size_t value = InFile(U32(bytes, list + 4 + i * 4));
        std::size_t valueBytes = 0;
        if (!Has(value, "vk") || !CellBytes(value, valueBytes) || valueBytes - 4 < kValueFixedBytes) {
            error = "the value list at " + Hex(list) + " names " + Hex(value) + ", which is no value cell";
            return false;
        }
        cells.push_back(value);
        if ((U32(bytes, value + 4 + kValueDataLength) & kDataInline) == 0) {
            const std::size_t data = InFile(U32(bytes, value + 4 + kValueDataCell));
            if (!IsUsedCell(data)) {
                error = "the value cell at " + Hex(value) + " names its data at " + Hex(data) + ", which is no cell";
                return false;
            }
            cells.push_back(data);
        }
    }
    return true;
}

// Marks cells one by one, so a repeat within `cells` is caught at its second turn. Nothing is
// undone on failure: cells before the refused one stay marked, so a false result ends the use of
// this object until the next Read. `shared` skips the reference test, for security cells.
bool HiveCells::Free(const std::vector<std::size_t>& cells, const char* what, std::string& error, bool shared) {
    for (const std::size_t cell : cells) {
        if (!IsUsedCell(cell)) {
            error = std::string("the cell at ") + Hex(cell) + " is reached twice among the cells of " + what;
            return false;
        }
        // The one name allowed is that of the owner being changed or deleted. Counts are those of
        // the file as read and do not fall as owners are freed. The base block's naming of the
        // root is not among them, so a root that no list names has 0 and is refused.
        if (!shared && references[cell / 4] != 1) {
            error = std::string("the cell at ") + Hex(cell) + ", one of the cells of " + what + ", is named " +
                    std::to_string(references[cell / 4]) + " times in the hive; freeing it would leave a name of nothing";
            return false;
        }
        freed.insert(cell);
    }
    return true;
}

// Frees the values but not the key cell. Since the old list then counts as gone, a second call for
// a key that had values fails, as does a later CheckDeleted of it.
bool HiveCells::CheckValuesReplaced(HiveCell key, std::string& error) {
    Key fields;
    std::vector<std::size_t> cells;
    return ReadKey(key, fields, error) && ValueCells(fields, cells, error) && Free(cells, "a key's values", error);
}

// Walks the subtree with its own stack, so deep nesting costs no call depth. Each key is freed
// before the keys under it are taken up, so a list that leads back to an ancestor meets a freed
// cell and fails instead of looping.
bool HiveCells::CheckDeleted(HiveCell key, std::string& error) {
    std::vector<HiveCell> pending{key};
    while (!pending.empty()) {
        const HiveCell node = pending.back();
        pending.pop_back();
        Key fields;
        std::vector<std::size_t> cells{node};
        if (!ReadKey(node, fields, error) || !SubkeyLists(fields, cells, &pending, error) || !ValueCells(fields, cells, error)) {
            return false;
        }
        if (fields.className != kNoCell) {
            if (!IsUsedCell(InFile(fields.className))) {
                error = "the key cell at " + Hex(node) + " names its class name at " + Hex(InFile(fields.className)) +
                        ", which is no cell";
                return false;
            }
            cells.push_back(InFile(fields.className));
        }
        if (fields.security != kNoCell) {
            const std::size_t security = InFile(fields.security);
            std::size_t securityBytes = 0;
            // Both neighbours in the chain of security cells must be sound too, since unlinking a
            // freed cell changes them.
            const bool sound = Has(security, "sk") && CellBytes(security, securityBytes) &&
                               securityBytes - 4 >= kSecurityFixedBytes &&
                               Has(InFile(U32(bytes, security + 4 + kSecurityNext)), "sk") &&
                               Has(InFile(U32(bytes, security + 4 + kSecurityPrevious)), "sk");
            if (!sound) {
                error = "the key cell at " + Hex(node) + " names a damaged security cell at " + Hex(security);
                return false;
            }
            // The last user frees it; more users than it counts is refused by the library itself.
            if (++securityUses[security] == U32(bytes, security + 4 + kSecurityUsers) &&
                !Free({security}, "a deleted key", error, true)) {
                return false;
            }
        }
        // Comes after all of this key's cells were found sound, so that a cell missing here can
        // only be one reached twice.
        if (!Free(cells, "a deleted key", error)) return false;
    }
    return true;
}

bool HiveCells::CheckChildAdded(HiveCell parent, std::string& error) {
    // The parent is entered before it is checked, so only its first addition is judged, by the
    // lists that stand in the file.
    if (!parentsChecked.insert(parent).second) return true;  // later additions replace the library's own lists
    Key fields;
    std::vector<std::size_t> lists;
    // A parent without subkeys has no list to free and passes. The keys in the lists stay, so no
    // children are asked for.
    return ReadKey(parent, fields, error) && SubkeyLists(fields, lists, nullptr, error) && Free(lists, "a subkey list", error);
}

}  // namespace regscript
