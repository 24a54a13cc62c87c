// The raw cells of a hive file, read without libhivex: whether the file is whole (its bins cover what its
// base block declares), and whether the cells that a change makes libhivex free or rewrite are sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace regscript {

// A key's cell as libhivex names it: its offset in the file.
using HiveCell = std::size_t;

// Holds a hive's bytes, every used cell's start and how many offsets in used cells name it. libhivex
// frees a cell by asserting that its offset is a used cell's start and then marking it free, so one
// offset that is not a cell, or one cell reached twice, ends the process; and a cell that two keys
// share is freed for one while the other still names it. These checks find such cells first and turn
// them into a refusal.
class HiveCells {
public:
    // Takes the file's bytes; false with a one-line `error` when the base block or the bins are not whole:
    // bins that stop before or run past what the base block declares, a bin out of place, a cell that
    // crosses its bin, a root that is no key cell. The error does not name the file.
    [[nodiscard]] bool Read(std::string fileBytes, std::string& error);

    // How many offsets that the used key, list and value cells hold name no used cell. A hive the
    // library writes never has more of them than the hive it read.
    [[nodiscard]] std::size_t DanglingReferences() const { return dangling; }

    // The checks of the cells each change frees, over the whole run: a cell freed by one change must not
    // be reached by another. Each is false with a one-line `error` on the first unsound cell.
    // Replacing the values of `key` frees its value list, value cells and their data cells.
    [[nodiscard]] bool CheckValuesReplaced(HiveCell key, std::string& error);
    // Deleting `key` frees, for it and every key below it, its subkey lists, its values, its class name,
    // its security cell once its count of users falls to 0 (relinking the cells beside it), and itself.
    [[nodiscard]] bool CheckDeleted(HiveCell key, std::string& error);
    // Adding a subkey to `parent` replaces its subkey lists with new ones.
    [[nodiscard]] bool CheckChildAdded(HiveCell parent, std::string& error);

private:
    struct Key {
        std::uint32_t subkeys = 0;
        std::uint32_t subkeyList = 0;
        std::uint32_t values = 0;
        std::uint32_t valueList = 0;
        std::uint32_t security = 0;
        std::uint32_t className = 0;
    };

    [[nodiscard]] bool IsUsedCell(std::size_t at) const;
    [[nodiscard]] bool CellBytes(std::size_t at, std::size_t& bytes) const;
    [[nodiscard]] bool Has(std::size_t at, const char* id) const;
    [[nodiscard]] bool ReadKey(HiveCell key, Key& fields, std::string& error) const;
    // Adds the subkey lists of `fields` to `lists` and the subkeys they name to `children`.
    [[nodiscard]] bool SubkeyLists(const Key& fields, std::vector<std::size_t>& lists, std::vector<HiveCell>* children,
                                   std::string& error) const;
    [[nodiscard]] bool ValueCells(const Key& fields, std::vector<std::size_t>& cells, std::string& error) const;
    void CountReferences(const std::vector<std::size_t>& usedCells);
    void Refer(std::size_t at);
    // Marks `cells` as freed; false when one is no used cell, was freed before, or (unless `shared`)
    // is named by anything but the one offset that the change removes.
    [[nodiscard]] bool Free(const std::vector<std::size_t>& cells, const char* what, std::string& error,
                            bool shared = false);

    std::string bytes;
    std::vector<bool> usedStarts;  // per 4-byte unit of the file
    std::vector<std::uint8_t> references;  // per 4-byte unit: offsets naming the cell there, at most 255
    std::size_t dangling = 0;
    std::set<std::size_t> freed;
    std::set<HiveCell> parentsChecked;
    std::map<std::size_t, std::uint32_t> securityUses;  // security cell -> users removed so far
};

}  // namespace regscript
