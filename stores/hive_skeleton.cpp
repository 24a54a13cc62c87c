// New hive files: the smallest valid hive, written byte by byte, and the keys of a SYSTEM hive added to it.
#include "stores/hive_skeleton.h"

#include <cstring>

#include "stores/hive_format.h"

namespace regscript {
namespace {

using namespace hive_format;
using host::little_endian::Load;
using host::little_endian::Store;

constexpr std::uint16_t kRootKeyFlags = key_node::kHiveEntry | key_node::kNoDelete | key_node::kLatin1Name;
constexpr std::string_view kRootKeyName = "ROOT";
constexpr std::uint16_t kSelfRelativeNullDacl = 0x8004;
constexpr std::uint32_t kSecurityDescriptorBytes = 20;
constexpr std::uint32_t kMinorVersion = 3;  // read by every current reader

void PutCellSize(std::uint8_t* at, std::uint32_t size, bool used) {
    Store<std::uint32_t>(at, used ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)) : size);
}

void PutRootKey(std::uint8_t* cell, std::uint32_t securityCell, std::uint64_t writtenAt) {
    using namespace key_node;
    std::uint8_t* data = cell + kCellSizeBytes;
    std::memcpy(data, kSignature.data(), kSignature.size());
    Store<std::uint16_t>(data + key_node::kFlagsAt, kRootKeyFlags);
    Store<std::uint64_t>(data + key_node::kLastWrittenAt, writtenAt);
    for (const std::size_t none : {kSubkeyListAt, kVolatileSubkeyListAt, kValueListAt, kClassNameAt}) Store<std::uint32_t>(data + none, kNoCell);
    Store<std::uint32_t>(data + kSecurityAt, securityCell);
    Store<std::uint16_t>(data + kNameLengthAt, static_cast<std::uint16_t>(kRootKeyName.size()));
    std::memcpy(data + kNameAt, kRootKeyName.data(), kRootKeyName.size());
}

// The one security cell: its links point at itself; the descriptor has no owner, group or lists.
void PutSecurity(std::uint8_t* cell, std::uint32_t self) {
    using namespace security;
    std::uint8_t* data = cell + kCellSizeBytes;
    std::memcpy(data, kSignature.data(), kSignature.size());
    Store<std::uint32_t>(data + kForwardAt, self);
    Store<std::uint32_t>(data + kBackwardAt, self);
    Store<std::uint32_t>(data + kReferencesAt, 1);  // the root key uses it
    Store<std::uint32_t>(data + kDescriptorSizeAt, kSecurityDescriptorBytes);
    data[kDescriptorAt] = 1;  // revision
    Store<std::uint16_t>(data + kDescriptorAt + 2, kSelfRelativeNullDacl);
}

void PutBaseBlock(std::uint8_t* bytes, std::uint32_t rootCell, std::u16string_view fileName, std::uint64_t writtenAt) {
    std::memcpy(bytes, kBaseBlockSignature, sizeof kBaseBlockSignature);
    Store<std::uint32_t>(bytes + kPrimarySequenceAt, 1);
    Store<std::uint32_t>(bytes + kSecondarySequenceAt, 1);
    Store<std::uint64_t>(bytes + kLastWrittenAt, writtenAt);
    Store<std::uint32_t>(bytes + kMajorVersionAt, 1);
    Store<std::uint32_t>(bytes + kMinorVersionAt, kMinorVersion);
    Store<std::uint32_t>(bytes + kFileTypeAt, kPrimaryFile);
    Store<std::uint32_t>(bytes + kFileFormatAt, 1);
    Store<std::uint32_t>(bytes + kRootCellAt, rootCell);
    Store<std::uint32_t>(bytes + kBinsSizeAt, static_cast<std::uint32_t>(kHiveBinBytes));
    Store<std::uint32_t>(bytes + kClusteringAt, 1);
    const std::u16string_view tail =
        fileName.size() > kFileNameBytes / 2 - 1 ? fileName.substr(fileName.size() - (kFileNameBytes / 2 - 1)) : fileName;
    for (std::size_t i = 0; i < tail.size(); ++i) Store<std::uint16_t>(bytes + kFileNameAt + 2 * i, tail[i]);
    SealBaseBlock(bytes);
}

void PutBinHeader(std::uint8_t* bin, std::uint64_t writtenAt) {
    std::memcpy(bin, kBinSignature, sizeof kBinSignature);
    Store<std::uint32_t>(bin + kBinOffsetAt, 0);  // the first bin
    Store<std::uint32_t>(bin + kBinSizeAt, static_cast<std::uint32_t>(kHiveBinBytes));
    Store<std::uint64_t>(bin + kBinTimeAt, writtenAt);
}

HiveValue Dword(const char16_t* name, std::uint32_t value) {
    HiveValue result{name, 4, {}};
    for (int i = 0; i < 4; ++i) result.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return result;
}

}  // namespace

std::string EmptyHiveBytes(std::u16string_view fileName, std::uint64_t writtenAt) {
    std::string file(kHiveBaseBlockBytes + kHiveBinBytes, '\0');
    auto* bytes = reinterpret_cast<std::uint8_t*>(file.data());
    std::uint8_t* bin = bytes + kHiveBaseBlockBytes;
    const auto rootCell = static_cast<std::uint32_t>(kBinHeaderBytes);
    const std::uint32_t rootBytes = CellBytesFor(static_cast<std::uint32_t>(key_node::kNameAt + kRootKeyName.size()));
    const std::uint32_t securityCell = rootCell + rootBytes;
    const std::uint32_t securityBytes = CellBytesFor(static_cast<std::uint32_t>(security::kDescriptorAt) + kSecurityDescriptorBytes);
    const std::uint32_t freeCell = securityCell + securityBytes;
    PutBinHeader(bin, writtenAt);
    PutCellSize(bin + rootCell, rootBytes, true);
    PutRootKey(bin + rootCell, securityCell, writtenAt);
    PutCellSize(bin + securityCell, securityBytes, true);
    PutSecurity(bin + securityCell, securityCell);
    PutCellSize(bin + freeCell, static_cast<std::uint32_t>(kHiveBinBytes) - freeCell, false);
    PutBaseBlock(bytes, rootCell, fileName, writtenAt);
    return file;
}

bool SystemHiveBytes(std::u16string_view fileName, std::uint64_t writtenAt, std::string& bytes, std::string& error) {
    bytes = EmptyHiveBytes(fileName, writtenAt);
    HiveSource source;
    std::memcpy(source.baseBlock.data(), bytes.data(), source.baseBlock.size());
    const std::string* empty = &bytes;
    source.read = [empty](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > empty->size() || size > empty->size() - offset) return false;
        std::memcpy(out, empty->data() + offset, size);
        return true;
    };
    HiveFile hive;
    if (!hive.Open(std::move(source), bytes.size(), "the new hive", error)) return false;
    hive.SetWriteTime(writtenAt);
    if (!AddSystemSkeleton(hive, error)) return false;
    bytes = WithChanges(bytes, hive);
    return true;
}

bool AddSystemSkeleton(HiveFile& hive, std::string& error) {
    HiveNode select = 0;
    HiveNode node = 0;
    if (!hive.AddChild(hive.Root(), u"Select", select, error) ||
        !hive.SetValues(select, {Dword(u"Current", 1), Dword(u"Default", 1), Dword(u"Failed", 0),
                                 Dword(u"LastKnownGood", 1)},
                        error)) {
        return false;
    }
    node = hive.Root();
    for (const char16_t* name : {u"ControlSet001", u"Services", u"EventLog", u"System"}) {
        if (!hive.AddChild(node, name, node, error)) return false;
    }
    return true;
}

}  // namespace regscript
