// File paths split at their last slash: the folder and last component for each shape of path.
#include "platform/host/file_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(FilePath, SplitsAtTheLastSlash) {
    struct Case {
        std::string_view path, folder, last, prefix;
    };
    constexpr Case kCases[] = {
        {"a/b/c.dll", "a/b", "c.dll", "a/b/"},
        {"c.dll", ".", "c.dll", ""},
        {"/c.dll", "/", "c.dll", "/"},
        {"a/b/", "a/b", "", "a/b/"},
        {"a//c", "a/", "c", "a//"},
        {"", ".", "", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(host::FolderOf(c.path), c.folder) << c.path;
        EXPECT_EQ(host::LastComponentOf(c.path), c.last) << c.path;
        EXPECT_EQ(host::FolderPrefixOf(c.path), c.prefix) << c.path;
    }
}

}  // namespace
