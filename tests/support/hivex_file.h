// A registry hive file opened through libhivex, the tests' independent reader and writer of hives: its
// keys and values read as UTF-16 names and raw data, fixtures built in memory and committed to a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stores/hive_file.h"

struct hive_h;

namespace test_support {

using HiveNode = std::size_t;  // a key of the hive as libhivex names it; 0 is no key
using regscript::HiveValue;

struct HiveChild {
    std::u16string name;
    HiveNode node = 0;
};

// Owns one open hive. Every read and change returns false with a one-line `error` when libhivex refuses
// it; changes stay in memory until CommitTo, and the file that was opened is never written.
class HivexFile {
public:
    HivexFile() = default;
    HivexFile(const HivexFile&) = delete;
    HivexFile& operator=(const HivexFile&) = delete;
    HivexFile(HivexFile&& other) noexcept;
    HivexFile& operator=(HivexFile&& other) noexcept;
    ~HivexFile() { Close(); }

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

}  // namespace test_support
