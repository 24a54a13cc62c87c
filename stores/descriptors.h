// The steps on file descriptors the stores share: opening a file in a held folder without following a
// link or waiting on a FIFO, and whole positioned reads and writes that ride out interruptions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace regscript {

// Opens `name` in `folder` with `access` (O_RDONLY, O_RDWR, O_CREAT ...), never following a link there,
// never becoming the controlling terminal and without waiting on a FIFO; the descriptor blocks again
// once open. -1 with errno set.
[[nodiscard]] int OpenInFolder(int folder, const std::string& name, int access, mode_t mode = 0600);

// Makes a descriptor opened without blocking (so that opening a FIFO could not wait) block again.
[[nodiscard]] bool MakeBlocking(int descriptor);

// Closes `descriptor` when it is open and leaves it -1.
void CloseIfOpen(int& descriptor);

// Reads all `size` bytes at `offset`; false on an error (errno set) or at the end of the file.
[[nodiscard]] bool ReadAt(int descriptor, std::uint64_t offset, std::uint8_t* out, std::size_t size);

// Writes all `size` bytes at `offset`; false with errno set (EIO where the system wrote nothing).
[[nodiscard]] bool WriteAt(int descriptor, std::uint64_t offset, const std::uint8_t* data, std::size_t size);

}  // namespace regscript
