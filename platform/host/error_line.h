// The one way to build a one-line error message. A line from a printf-style format: LineInto writes it
// into a fixed buffer and allocates nothing, for the fault path (a fault can stop the image inside the
// allocator); Line returns the whole line as a string, for everything else. The same format gives the
// same text either way, except that LineInto cuts a line at its buffer's end. A failed system call's
// line: SystemError, "what: " and the system's text for the error number.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace host {

// Writes the line into `line`, cut to fit and always NUL-terminated.
inline void LineIntoV(std::span<char> line, const char* format, std::va_list arguments) {
    if (line.empty()) return;
    std::vsnprintf(line.data(), line.size(), format, arguments);
}

inline void LineInto(std::span<char> line, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void LineInto(std::span<char> line, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    LineIntoV(line, format, arguments);
    va_end(arguments);
}

// The line as a string of its full length.
[[nodiscard]] inline std::string LineV(const char* format, std::va_list arguments) {
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) return {};
    std::string line(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    return line;
}

[[nodiscard]] inline std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] inline std::string Line(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string line = LineV(format, arguments);
    va_end(arguments);
    return line;
}

// "what: No such file or directory" for what failed and its error number (errno when not given).
[[nodiscard]] inline std::string SystemError(std::string_view what, int number = errno) {
    return std::string(what) + ": " + std::strerror(number);
}

}  // namespace host
