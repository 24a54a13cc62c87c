// Private to the host layer: the resources found in an image file, and the readers of the three
// layouts that carry them (PE resource directory, .res records, ELF section holding .res records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win_api.h"

namespace host::detail {

// A resource type or name: a 16-bit integer identifier or a string.
struct ResourceId {
    std::optional<platform::WORD> number;  // set for an integer identifier
    std::u16string text;                   // the string otherwise
};

struct ResourceEntry {
    ResourceId type;
    ResourceId name;
    platform::WORD language = 0;
    std::span<const std::uint8_t> data;  // inside the image's bytes
};

struct ResourceImage {
    bool hasResourceSection = false;  // false: the image carries no resources at all
    std::vector<ResourceEntry> resources;
};

// Reads the resources of a whole image file (PE or ELF). Returns 0, or ERROR_BAD_EXE_FORMAT when the
// bytes are not an image or any header, directory or record lies outside the file.
platform::DWORD ReadResourceImage(std::span<const std::uint8_t> file, ResourceImage& image);

// Reads .res records (as resource compilers write them) into `image`. Same results.
platform::DWORD ReadResRecords(std::span<const std::uint8_t> records, ResourceImage& image);

// Looks up a resource of a module opened with LoadLibraryExW: `language` empty takes the first language
// stored. Returns the entry, or null with the platform's error code in `error`.
const ResourceEntry* FindOpenResource(platform::HMODULE module, const ResourceId& type, const ResourceId& name,
                                      std::optional<platform::WORD> language, platform::DWORD& error);

}  // namespace host::detail
