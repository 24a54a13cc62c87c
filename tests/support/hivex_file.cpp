// A registry hive file opened through libhivex for the tests.
#include "tests/support/hivex_file.h"

#include <hivex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/host/host_control.h"

namespace test_support {
namespace {

struct FreeWithC {
    void operator()(void* block) const { std::free(block); }
};
static_assert(sizeof(hive_type) == sizeof(std::uint32_t), "value types are copied as 32-bit numbers");

template <typename T>
using CBlock = std::unique_ptr<T, FreeWithC>;

std::string Why() { return errno != 0 ? std::strerror(errno) : "the library gave no reason"; }

}  // namespace

HivexFile::HivexFile(HivexFile&& other) noexcept
    : hive(std::exchange(other.hive, nullptr)), name(std::move(other.name)) {}

HivexFile& HivexFile::operator=(HivexFile&& other) noexcept {
    if (this != &other) {
        Close();
        hive = std::exchange(other.hive, nullptr);
        name = std::move(other.name);
    }
    return *this;
}

bool HivexFile::Open(const std::string& path, std::string& error) {
    Close();
    errno = 0;
    hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    if (hive == nullptr) {
        error = path + ": not a registry hive, or a damaged one (" + Why() + ")";
        return false;
    }
    name = path;
    if (Root() == 0) {
        error = path + ": the hive has no valid root key";
        Close();
        return false;
    }
    return true;
}

void HivexFile::Close() {
    if (hive != nullptr) {
        static_cast<void>(hivex_close(hive));
        hive = nullptr;
    }
}

HiveNode HivexFile::Root() const { return hivex_root(hive); }

bool HivexFile::Children(HiveNode node, std::vector<HiveChild>& children, std::string& error) const {
    children.clear();
    errno = 0;
    const CBlock<hive_node_h> list(hivex_node_children(hive, node));
    if (!list) {
        error = name + ": a subkey list cannot be read (" + Why() + ")";
        return false;
    }
    for (const hive_node_h* child = list.get(); *child != 0; ++child) {
        errno = 0;
        const CBlock<char> childName(hivex_node_name(hive, *child));
        if (!childName) {
            error = name + ": a key name cannot be read (" + Why() + ")";
            return false;
        }
        const std::size_t length = hivex_node_name_len(hive, *child);
        children.push_back({host::Utf16FromUtf8(std::string_view(childName.get(), length)), *child});
    }
    return true;
}

bool HivexFile::Values(HiveNode node, std::vector<HiveValue>& values, std::string& error) const {
    values.clear();
    errno = 0;
    const CBlock<hive_value_h> list(hivex_node_values(hive, node));
    if (!list) {
        error = name + ": a value list cannot be read (" + Why() + ")";
        return false;
    }
    for (const hive_value_h* value = list.get(); *value != 0; ++value) {
        errno = 0;
        const CBlock<char> key(hivex_value_key(hive, *value));
        // The library's type field is an enum with sixteen names, but a value's type is any 32-bit number:
        // it is only ever copied as bytes, never read as the enum.
        hive_type type{};
        std::size_t length = 0;
        const CBlock<char> data(hivex_value_value(hive, *value, &type, &length));
        if (!key || (!data && errno != 0)) {
            error = name + ": a value cannot be read (" + Why() + ")";
            return false;
        }
        HiveValue read;
        read.name = host::Utf16FromUtf8(std::string_view(key.get(), hivex_value_key_len(hive, *value)));
        std::memcpy(&read.type, &type, sizeof read.type);
        if (data) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.get());
            read.data.assign(bytes, bytes + length);
        }
        values.push_back(std::move(read));
    }
    return true;
}

bool HivexFile::AddChild(HiveNode parent, const std::u16string& childName, HiveNode& child, std::string& error) {
    errno = 0;
    child = hivex_node_add_child(hive, parent, host::Utf8FromUtf16(childName).c_str());
    if (child == 0) {
        error = name + ": cannot add the key " + host::Utf8FromUtf16(childName) + " (" + Why() + ")";
        return false;
    }
    return true;
}

bool HivexFile::DeleteKey(HiveNode node, std::string& error) {
    errno = 0;
    if (hivex_node_delete_child(hive, node) != 0) {
        error = name + ": cannot delete a key (" + Why() + ")";
        return false;
    }
    return true;
}

bool HivexFile::SetValues(HiveNode node, const std::vector<HiveValue>& values, std::string& error) {
    std::vector<std::string> names;
    names.reserve(values.size());
    std::vector<hive_set_value> settings;
    settings.reserve(values.size());
    for (const HiveValue& value : values) {
        names.push_back(host::Utf8FromUtf16(value.name));
        hive_set_value setting{};
        setting.key = names.back().data();
        std::memcpy(&setting.t, &value.type, sizeof setting.t);
        setting.len = value.data.size();
        // The library copies the bytes and never writes through this pointer.
        setting.value = const_cast<char*>(reinterpret_cast<const char*>(value.data.data()));
        settings.push_back(setting);
    }
    errno = 0;
    if (hivex_node_set_values(hive, node, settings.size(), settings.data(), 0) != 0) {
        error = name + ": cannot set the values of a key (" + Why() + ")";
        return false;
    }
    return true;
}

bool HivexFile::CommitTo(const std::string& path, std::string& error) {
    errno = 0;
    if (hivex_commit(hive, path.c_str(), 0) != 0) {
        error = "cannot write " + path + " (" + Why() + ")";
        return false;
    }
    return true;
}

}  // namespace test_support
