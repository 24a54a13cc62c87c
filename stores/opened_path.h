// A path the user named, walked once to the folder that holds its file: every later step on the file
// (open, lock, link, rename, the folder's flush) is made relative to that folder's descriptor.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace regscript {

// Walks `path` component by component from "/" or the working folder, never letting the kernel follow
// a link on its own: a link met on the way is read and followed only where the kernel's protected-links
// rule would follow it (in a sticky, world-writable folder, a link owned by the running user or by the
// folder's owner), whether or not the kernel enforces that rule; so another user's link in /tmp cannot
// send a write elsewhere. The folder is held from then on: a folder renamed or replaced by a link
// after the walk does not move the file the run reads and replaces.
class OpenedPath {
public:
    OpenedPath() = default;
    OpenedPath(const OpenedPath&) = delete;
    OpenedPath& operator=(const OpenedPath&) = delete;
    OpenedPath(OpenedPath&& other) noexcept;
    OpenedPath& operator=(OpenedPath&& other) noexcept;
    ~OpenedPath() { Close(); }

    // Walks `path` to its folder and the last component's name there, which is not a link (it may name
    // nothing yet). False with a one-line `error` naming the path (escaped) for a link the rule does not
    // follow, a loop of links, a component that is missing or not a folder, or a path that ends in a
    // folder; the object holds nothing then.
    [[nodiscard]] bool Open(const std::string& path, std::string& error);
    void Close();

    [[nodiscard]] bool IsOpen() const { return folder >= 0; }
    // The folder's descriptor, open for reading (borrowed: the object closes it).
    [[nodiscard]] int Folder() const { return folder; }
    [[nodiscard]] const struct stat& FolderStatus() const { return folderStatus; }
    // The last component in Folder(): never a link, never "." or "..".
    [[nodiscard]] const std::string& Name() const { return name; }
    // The path as the user named it, and the path the walk reached (links replaced), both raw: messages
    // show them through ShownText.
    [[nodiscard]] const std::string& Named() const { return named; }
    [[nodiscard]] const std::string& Reached() const { return reached; }
    // The path as messages show it.
    [[nodiscard]] std::string Shown() const;
    // A path through the folder's descriptor, for a library that takes a path: /proc/self/fd/N/NAME, or
    // Reached() when the system has no /proc.
    [[nodiscard]] std::string DescriptorPath() const;

    // Opens the last component relative to the folder with `flags`, never following a link
    // (O_NOFOLLOW and O_CLOEXEC are added); -1 with errno as openat leaves it.
    [[nodiscard]] int OpenFile(int flags, mode_t mode = 0) const;
    // The last component's status, a link not followed; false with errno when it names nothing.
    [[nodiscard]] bool StatusOfFile(struct stat& status) const;

private:
    int folder = -1;
    struct stat folderStatus {};
    std::string name;
    std::string named;
    std::string reached;
};

// Whether the kernel's protected-links rule lets a process of effective user `follower` follow a link
// owned by `linkOwner` found in a folder of `folder` status.
[[nodiscard]] bool ProtectedLinkRuleFollows(const struct stat& folder, uid_t linkOwner, uid_t follower);

// Whether the system has /proc mounted (the unnamed new file's link needs /proc/self/fd).
[[nodiscard]] bool HaveProcFs();

}  // namespace regscript
