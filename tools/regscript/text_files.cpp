// Files of regscript: script texts in UTF-8 or UTF-16LE, and registry files replaced atomically.
#include "tools/regscript/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/host_control.h"

namespace regscript {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool ReadStream(std::FILE* stream, std::string& bytes) {
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        bytes.append(chunk, got);
    }
    return std::ferror(stream) == 0;
}

bool DecodeUtf16Le(std::string_view bytes, std::u16string& text) {
    if (bytes.size() % 2 != 0) {
        return false;
    }
    text.clear();
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return true;
}

// Valid UTF-8 converts to UTF-16 and back unchanged; the converter replaces anything malformed.
bool DecodeUtf8(std::string_view bytes, std::u16string& text) {
    text = host::Utf16FromUtf8(bytes);
    return host::Utf8FromUtf16(text) == bytes;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error) {
    bytes.clear();
    missing = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            missing = true;
            return true;
        }
        error = SystemError(path);
        return false;
    }
    const bool read = ReadStream(file, bytes);
    std::fclose(file);
    if (!read) {
        error = path + ": read error";
    }
    return read;
}

bool ReadScript(const std::string& path, ScriptSource& script, std::string& error) {
    std::string bytes;
    if (path == "-") {
        script.displayName = "<stdin>";
        if (!ReadStream(stdin, bytes)) {
            error = "<stdin>: read error";
            return false;
        }
    } else {
        script.displayName = path;
        bool missing = false;
        if (!ReadWholeFile(path, bytes, missing, error)) {
            return false;
        }
        if (missing) {
            errno = ENOENT;
            error = SystemError(path);
            return false;
        }
    }
    std::string_view view(bytes);
    if (view.substr(0, kUtf16LeMark.size()) == kUtf16LeMark) {
        if (!DecodeUtf16Le(view.substr(kUtf16LeMark.size()), script.text)) {
            error = script.displayName + ": UTF-16LE text with an odd number of bytes";
            return false;
        }
    } else {
        if (view.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
            view.remove_prefix(kUtf8Mark.size());
        }
        if (!DecodeUtf8(view, script.text)) {
            error = script.displayName + ": not valid UTF-8 (nor UTF-16LE with a byte-order mark)";
            return false;
        }
    }
    if (script.text.find(u'\0') != std::u16string::npos) {
        error = script.displayName + ": holds a NUL character";
        return false;
    }
    return true;
}

bool ReplaceFile(const std::string& path, const std::string& contents, std::string& error) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "/." + base + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = SystemError("cannot create a temporary file in " + folder);
        return false;
    }
    // Keep the permissions of the file being replaced; a new file gets the usual ones.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        error = SystemError("cannot write " + temporary);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = SystemError("cannot write " + temporary);
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = SystemError("cannot replace " + path);
    }
    if (!ok) {
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace regscript
