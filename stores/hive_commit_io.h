// The one seam every write and flush of a hive commit goes through, so that a test can record them and
// build the states a power cut could leave.
#pragma once

#include <cstddef>
#include <cstdint>

namespace regscript {

struct CommitIo {
    virtual ~CommitIo() = default;
    [[nodiscard]] virtual bool Write(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
    [[nodiscard]] virtual bool Truncate(int descriptor, std::uint64_t size) = 0;
    [[nodiscard]] virtual bool Flush(int descriptor) = 0;
    [[nodiscard]] virtual bool FlushFolder(int folderDescriptor) = 0;
};

// The real one: pwrite, ftruncate, fdatasync and fsync; each false with errno set.
class SystemCommitIo final : public CommitIo {
public:
    bool Write(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size) override;
    bool Truncate(int descriptor, std::uint64_t size) override;
    bool Flush(int descriptor) override;
    bool FlushFolder(int folderDescriptor) override;
};

}  // namespace regscript
