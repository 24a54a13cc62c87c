// A path the user named, walked once to the folder that holds its file.
#include "stores/opened_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "stores/descriptors.h"
#include "stores/text_files.h"

namespace regscript {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows on one walk

std::deque<std::string> Components(std::string_view path) {
    std::deque<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// The path the walk has reached, kept as components of a path without links.
struct ReachedPath {
    bool absolute = false;
    std::vector<std::string> parts;

    void Restart(bool fromRoot) {
        absolute = fromRoot;
        parts.clear();
    }
    void Enter(const std::string& part) {
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
        } else if (!(part == ".." && absolute)) {
            parts.push_back(part);
        }
    }
    [[nodiscard]] std::string Text() const {
        std::string text = absolute ? "/" : "";
        for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : "/") + parts[i];
        return text.empty() ? "." : text;
    }
};

std::string LinkRefused(const std::string& path, const std::string& link, uid_t owner, const struct stat& folder) {
    return ShownText(path) + ": the symbolic link " + ShownText(link) + " belongs to user " + std::to_string(owner) +
           " in a sticky folder others can write to, owned by user " + std::to_string(folder.st_uid) +
           "; it is not followed (the kernel's protected-links rule)";
}

bool ReadLink(int linkDescriptor, std::string& target) {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlinkat(linkDescriptor, "", buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return false;
    target.assign(buffer.data(), static_cast<std::size_t>(length));
    return true;
}

}  // namespace

bool ProtectedLinkRuleFollows(const struct stat& folder, uid_t linkOwner, uid_t follower) {
    if (linkOwner == follower) return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return linkOwner == folder.st_uid;
}

bool HaveProcFs() { return ::access("/proc/self/fd", F_OK) == 0; }

OpenedPath::OpenedPath(OpenedPath&& other) noexcept { *this = std::move(other); }

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
    if (this != &other) {
        Close();
        folder = std::exchange(other.folder, -1);
        folderStatus = other.folderStatus;
        name = std::move(other.name);
        named = std::move(other.named);
        reached = std::move(other.reached);
    }
    return *this;
}

void OpenedPath::Close() {
    CloseIfOpen(folder);
    folderStatus = {};
    name.clear();
    reached.clear();
}

std::string OpenedPath::Shown() const { return ShownText(named); }

std::string OpenedPath::DescriptorPath() const {
    if (!HaveProcFs()) return reached;
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

int OpenedPath::OpenFile(int flags, mode_t mode) const {
    return ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool OpenedPath::StatusOfFile(struct stat& status) const {
    return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OpenedPath::Open(const std::string& path, std::string& error) {
    Close();
    named = path;
    if (path.empty()) {
        error = "an empty path names no file";
        return false;
    }
    std::deque<std::string> pending = Components(path);
    // A path ending in a slash names a folder, as "/" and "." do: one the caller refuses as no file.
    if (pending.empty() || path.back() == '/') pending.emplace_back(".");
    ReachedPath walked;
    walked.Restart(path.front() == '/');
    int at = ::open(walked.absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int links = 0;
    const uid_t follower = ::geteuid();
    const auto fail = [&](const std::string& message) {
        CloseIfOpen(at);
        Close();
        error = message;
        return false;
    };
    if (at < 0) return fail(ShownText(path) + ": " + std::strerror(errno));
    while (true) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        const bool last = pending.empty();
        int next = ::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && last) {
            name = part;
            break;
        }
        struct stat status {};
        if (next < 0 || ::fstat(next, &status) != 0) {
            const int cause = errno;
            CloseIfOpen(next);
            walked.Enter(part);
            const std::string where = links == 0 ? std::string() : " (at " + ShownText(walked.Text()) + ")";
            return fail(ShownText(path) + ": " + std::strerror(cause) + where);
        }
        if (S_ISLNK(status.st_mode)) {
            walked.Enter(part);
            struct stat folderOfLink {};
            std::string target;
            const bool read = ::fstat(at, &folderOfLink) == 0 && ReadLink(next, target);
            CloseIfOpen(next);
            if (!read) return fail(ShownText(path) + ": cannot read the link " + ShownText(walked.Text()));
            if (!ProtectedLinkRuleFollows(folderOfLink, status.st_uid, follower)) {
                return fail(LinkRefused(path, walked.Text(), status.st_uid, folderOfLink));
            }
            if (++links > kMaxLinks || target.empty()) {
                return fail(ShownText(path) + ": " + (target.empty() ? "an empty symbolic link" : "too many levels of symbolic links"));
            }
            walked.parts.pop_back();
            std::deque<std::string> spliced = Components(target);
            if (spliced.empty() || target.back() == '/') spliced.emplace_back(".");
            pending.insert(pending.begin(), spliced.begin(), spliced.end());
            if (target.front() == '/') {
                CloseIfOpen(at);
                at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                walked.Restart(true);
                if (at < 0) return fail(ShownText(path) + ": " + std::strerror(errno));
            }
            continue;
        }
        if (last) {
            CloseIfOpen(next);
            name = part;
            break;
        }
        walked.Enter(part);
        if (!S_ISDIR(status.st_mode)) {
            CloseIfOpen(next);
            const std::string where = links == 0 ? std::string() : " (at " + ShownText(walked.Text()) + ")";
            return fail(ShownText(path) + ": " + std::strerror(ENOTDIR) + where);
        }
        CloseIfOpen(at);
        at = next;
    }
    // Opened for reading where the folder allows it: the folder's flush and listing need that.
    folder = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) folder = std::exchange(at, -1);
    CloseIfOpen(at);
    if (::fstat(folder, &folderStatus) != 0) return fail(ShownText(path) + ": " + std::strerror(errno));
    const std::string folderText = walked.Text();
    reached = folderText == "." ? name : (folderText == "/" ? "/" : folderText + "/") + name;
    return true;
}

}  // namespace regscript
