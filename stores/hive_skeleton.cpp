// New hive files: the smallest valid hive, written byte by byte, and the keys of a SYSTEM hive added to it.
#include "stores/hive_skeleton.h"

namespace regscript {
namespace {

constexpr std::size_t kFileNameBytes = 64;
constexpr std::size_t kChecksumAt = 0x1FC;
constexpr std::size_t kBinHeaderBytes = 32;
constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
constexpr std::uint16_t kRootKeyFlags = 0x2C;  // hive entry, no delete, name in Latin-1
constexpr std::string_view kRootKeyName = "ROOT";
constexpr std::uint16_t kSelfRelativeNullDacl = 0x8004;
constexpr std::uint32_t kSecurityDescriptorBytes = 20;

void PutU16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutU64(std::string& bytes, std::size_t at, std::uint64_t value) {
    PutU32(bytes, at, static_cast<std::uint32_t>(value));
    PutU32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t GetU32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

constexpr std::uint32_t CellBytes(std::uint32_t dataBytes) { return (4 + dataBytes + 7) / 8 * 8; }

void PutCellSize(std::string& bytes, std::size_t at, std::uint32_t size, bool used) {
    PutU32(bytes, at, used ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)) : size);
}

void PutRootKey(std::string& bytes, std::size_t at, std::uint32_t securityCell, std::uint64_t writtenAt) {
    const std::size_t data = at + 4;
    bytes.replace(data, 2, "nk");
    PutU16(bytes, data + 0x02, kRootKeyFlags);
    PutU64(bytes, data + 0x04, writtenAt);
    PutU32(bytes, data + 0x1C, kNoCell);  // subkeys
    PutU32(bytes, data + 0x20, kNoCell);  // volatile subkeys
    PutU32(bytes, data + 0x28, kNoCell);  // values
    PutU32(bytes, data + 0x2C, securityCell);
    PutU32(bytes, data + 0x30, kNoCell);  // class name
    PutU16(bytes, data + 0x48, static_cast<std::uint16_t>(kRootKeyName.size()));
    bytes.replace(data + 0x4C, kRootKeyName.size(), kRootKeyName);
}

// The one security cell: its links point at itself; the descriptor has no owner, group or lists.
void PutSecurity(std::string& bytes, std::size_t at, std::uint32_t self) {
    const std::size_t data = at + 4;
    bytes.replace(data, 2, "sk");
    PutU32(bytes, data + 0x04, self);
    PutU32(bytes, data + 0x08, self);
    PutU32(bytes, data + 0x0C, 1);  // the root key uses it
    PutU32(bytes, data + 0x10, kSecurityDescriptorBytes);
    bytes[data + 0x14] = 1;  // revision
    PutU16(bytes, data + 0x16, kSelfRelativeNullDacl);
}

void PutBaseBlock(std::string& bytes, std::uint32_t rootCell, std::u16string_view fileName, std::uint64_t writtenAt) {
    bytes.replace(0, 4, "regf");
    PutU32(bytes, 0x004, 1);
    PutU32(bytes, 0x008, 1);
    PutU64(bytes, 0x00C, writtenAt);
    PutU32(bytes, 0x014, 1);  // major version
    PutU32(bytes, 0x018, 3);  // minor version
    PutU32(bytes, 0x01C, 0);  // primary file
    PutU32(bytes, 0x020, 1);  // file format
    PutU32(bytes, 0x024, rootCell);
    PutU32(bytes, 0x028, static_cast<std::uint32_t>(kHiveBinBytes));
    PutU32(bytes, 0x02C, 1);  // clustering factor
    const std::u16string_view tail =
        fileName.size() > kFileNameBytes / 2 - 1 ? fileName.substr(fileName.size() - (kFileNameBytes / 2 - 1)) : fileName;
    for (std::size_t i = 0; i < tail.size(); ++i) PutU16(bytes, 0x030 + 2 * i, tail[i]);
    std::uint32_t checksum = 0;
    for (std::size_t at = 0; at < kChecksumAt; at += 4) checksum ^= GetU32(bytes, at);
    if (checksum == 0) checksum = 1;
    if (checksum == 0xFFFFFFFFu) checksum = 0xFFFFFFFEu;
    PutU32(bytes, kChecksumAt, checksum);
}

void PutBinHeader(std::string& bytes, std::size_t at, std::uint64_t writtenAt) {
    bytes.replace(at, 4, "hbin");
    PutU32(bytes, at + 0x04, 0);  // the first bin
    PutU32(bytes, at + 0x08, static_cast<std::uint32_t>(kHiveBinBytes));
    PutU64(bytes, at + 0x14, writtenAt);
}

HiveValue Dword(const char16_t* name, std::uint32_t value) {
    HiveValue result{name, 4, {}};
    for (int i = 0; i < 4; ++i) result.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return result;
}

}  // namespace

std::string EmptyHiveBytes(std::u16string_view fileName, std::uint64_t writtenAt) {
    std::string bytes(kHiveBaseBlockBytes + kHiveBinBytes, '\0');
    const std::size_t bin = kHiveBaseBlockBytes;
    const std::uint32_t rootCell = kBinHeaderBytes;
    const std::uint32_t rootBytes = CellBytes(0x4C + static_cast<std::uint32_t>(kRootKeyName.size()));
    const std::uint32_t securityCell = rootCell + rootBytes;
    const std::uint32_t securityBytes = CellBytes(0x14 + kSecurityDescriptorBytes);
    const std::uint32_t freeCell = securityCell + securityBytes;
    PutBinHeader(bytes, bin, writtenAt);
    PutCellSize(bytes, bin + rootCell, rootBytes, true);
    PutRootKey(bytes, bin + rootCell, securityCell, writtenAt);
    PutCellSize(bytes, bin + securityCell, securityBytes, true);
    PutSecurity(bytes, bin + securityCell, securityCell);
    PutCellSize(bytes, bin + freeCell, static_cast<std::uint32_t>(kHiveBinBytes) - freeCell, false);
    PutBaseBlock(bytes, rootCell, fileName, writtenAt);
    return bytes;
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
