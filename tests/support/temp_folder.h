// A fresh folder under the system's temporary folder for one test, removed with everything in it, and
// paths of a chosen length below it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// Path() is empty when the folder could not be made.
class TempFolder {
public:
    // `prefix` starts the folder's name; a unique ending follows it.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }

    [[nodiscard]] const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
};

// `folder` / nested folders / `name`, exactly `units` units long (all ASCII).
inline std::filesystem::path PathOfLength(const std::filesystem::path& folder, const std::string& name,
                                          std::size_t units) {
    std::string path = folder.string();
    const std::size_t tail = 1 + name.size();
    while (path.size() + tail < units) {
        const std::size_t room = units - tail - path.size();
        // A folder level takes "/" and at least one unit, and a name stays under 256 units.
        const std::size_t part = room > 250 ? 200 : room - 1;
        path += "/" + std::string(part, 'd');
    }
    return path + "/" + name;
}

}  // namespace test_support
