// A registry hive file opened through libhivex: its keys and values read as UTF-16 names and raw data,
// changes made in memory, and the result committed to a new file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct hive_h;

namespace regscript {

using HiveNode = std::size_t;  // a key of the hive; 0 is no key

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

// Owns one open hive. Every read and change returns false with a one-line `error` when libhivex refuses
// it; changes stay in memory until CommitTo, and the file that was opened is never written.
class HiveFile {
public:
    HiveFile() = default;
    HiveFile(const HiveFile&) = delete;
    HiveFile& operator=(const HiveFile&) = delete;
    HiveFile(HiveFile&& other) noexcept;
    HiveFile& operator=(HiveFile&& other) noexcept;
    ~HiveFile() { Close(); }

    // Opens `path` for reading and changing in memory. False with `error` for a file that is not a hive
    // or is damaged; the object holds nothing then.
    [[nodiscard]] bool Open(const std::string& path, std::string& error);
    void Close();
    [[nodiscard]] bool IsOpen() const { return hive != nullptr; }

    [[nodiscard]] HiveNode Root() const;
    [[nodiscard]] bool Children(HiveNode node, std::vector<HiveChild>& children, std::string& error) const;
    [[nodiscard]] bool Values(HiveNode node, std::vector<HiveValue>& values, std::string& error) const;

    // Adds an empty subkey named `name` (it must not exist) and gives its node.
    [[nodiscard]] bool AddChild(HiveNode parent, const std::u16string& name, HiveNode& child, std::string& error);
    // Deletes `node` and everything below it.
    [[nodiscard]] bool DeleteKey(HiveNode node, std::string& error);
    // Replaces every value of `node` with `values`, in their order.
    [[nodiscard]] bool SetValues(HiveNode node, const std::vector<HiveValue>& values, std::string& error);

    // Writes the hive with its changes to `path` (created or truncated), not flushed.
    [[nodiscard]] bool CommitTo(const std::string& path, std::string& error);

private:
    hive_h* hive = nullptr;
    std::string name;  // the opened file, for messages
};

}  // namespace regscript
