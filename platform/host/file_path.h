// File paths: split at their last slash (the one splitter for Linux file paths) and made absolute.
// The splits are views into the path and allocate nothing, so the fault path (naming the image a fault
// is in) can use them. A trailing slash leaves an empty last component; repeated slashes are not
// collapsed. Registry key paths have their own splitter (host::registry::SplitPath), with its own rules
// for backslashes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace host {

// The folder of a path: everything before its last slash; "/" for a name in the root, "." when the path
// has no slash.
[[nodiscard]] constexpr std::string_view FolderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The last component of a path: everything after its last slash, the whole path when it has no slash.
// It ends where the path ends, so the last component of a NUL-terminated path is NUL-terminated too.
[[nodiscard]] constexpr std::string_view LastComponentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path up to and including its last slash ("" when it has none): the prefix that names a sibling.
[[nodiscard]] constexpr std::string_view FolderPrefixOf(std::string_view path) {
    return path.substr(0, path.size() - LastComponentOf(path).size());
}

// The absolute, lexically normal form of `path` (as the module's own path query and the messages show
// it), or `path` itself when the working folder cannot be found.
[[nodiscard]] inline std::string AbsoluteFile(const std::string& path) {
    std::error_code failure;
    const auto absolute = std::filesystem::absolute(path, failure);
    return failure ? path : absolute.lexically_normal().string();
}

}  // namespace host
