// Files of regscript: script texts in UTF-8 or UTF-16LE, and bounded reads of whole files.
#include "stores/text_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/host/error_line.h"
#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"
#include "stores/descriptors.h"
#include "stores/file_lock.h"

namespace regscript {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

using host::SystemError;

std::string TooLarge(const std::string& name) {
    return name + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, the most regscript reads";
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

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it does not start with one.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) >= 0x90)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string ShownText(std::string_view name) {
    std::string shown;
    std::size_t validFrom = 0;
    std::size_t i = 0;
    const auto flushValid = [&] {
        shown += host::registry_text::ShownName(host::Utf16FromUtf8(name.substr(validFrom, i - validFrom)));
    };
    while (i < name.size()) {
        const std::size_t length = Utf8SequenceLength(name.substr(i));
        if (length != 0) {
            i += length;
            continue;
        }
        flushValid();
        char code[8];
        std::snprintf(code, sizeof code, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(name[i])));
        shown += code;
        validFrom = ++i;
    }
    flushValid();
    return shown;
}

bool ReadDescriptor(int descriptor, const std::string& name, std::string& bytes, std::string& error) {
    bytes.clear();
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) {
            error = TooLarge(name);
            return false;
        }
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    // Read in chunks up to one byte past the limit: a device or pipe has no size to check beforehand.
    constexpr std::size_t kChunk = 1 << 16;
    while (true) {
        const std::size_t used = bytes.size();
        if (used > kMaxFileBytes) {
            error = TooLarge(name);
            bytes.clear();
            bytes.shrink_to_fit();
            return false;
        }
        const std::size_t room = std::min(kChunk, kMaxFileBytes + 1 - used);
        if (bytes.capacity() < used + room) bytes.reserve(std::max(used + room, bytes.capacity() * 2));
        bytes.resize(used + room);
        const ssize_t got = ::read(descriptor, bytes.data() + used, room);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            bytes.resize(used);
            // A descriptor that does not block (a FIFO opened so, or a standard input shared so) waits here.
            if (errno == EAGAIN) {
                pollfd wanted{descriptor, POLLIN, 0};
                static_cast<void>(::poll(&wanted, 1, -1));
            }
            continue;
        }
        if (got < 0) {
            error = SystemError(name);
            return false;
        }
        bytes.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return true;
    }
}

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error) {
    bytes.clear();
    int descriptor = -1;
    if (!OpenRegularFile(path, descriptor, missing, error)) return false;
    if (missing) return true;
    const bool read = ReadDescriptor(descriptor, ShownText(path), bytes, error);
    ::close(descriptor);
    return read;
}

namespace {

// A script named by its path: a regular file, or a pipe or device read up to the limit. The open never
// waits: a FIFO is opened without blocking and read while a process has it open for writing, and one
// that no process writes to is refused at once rather than waited on for good.
bool ReadScriptFile(const std::string& path, const std::string& shown, std::string& bytes, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        error = shown + ": a socket, which regscript does not read";
        return false;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        error = SystemError(shown);
        return false;
    }
    bool fifo = ::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
    if (!fifo) static_cast<void>(MakeBlocking(descriptor));
    // Without a writer a FIFO reads as ended at once; with one, nothing yet is EAGAIN.
    char first = 0;
    ssize_t got = 0;
    if (fifo) {
        do {
            got = ::read(descriptor, &first, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            error = shown + ": a FIFO that no process writes to (a script is read from a FIFO while one does)";
            ::close(descriptor);
            return false;
        }
    }
    const bool read = ReadDescriptor(descriptor, shown, bytes, error);
    ::close(descriptor);
    if (!read || got != 1) return read;
    bytes.insert(bytes.begin(), first);
    if (bytes.size() > kMaxFileBytes) {
        error = TooLarge(shown);
        return false;
    }
    return true;
}

}  // namespace

bool ReadScript(const std::string& path, ScriptSource& script, std::string& error) {
    std::string bytes;
    if (path == "-") {
        script.displayName = "<stdin>";
        if (!ReadDescriptor(STDIN_FILENO, script.displayName, bytes, error)) {
            return false;
        }
    } else {
        script.displayName = ShownText(path);
        if (!ReadScriptFile(path, script.displayName, bytes, error)) {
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

}  // namespace regscript
