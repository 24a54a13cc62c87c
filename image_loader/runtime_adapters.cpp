// msvcrt.dll: the C runtime functions the image's start-up code and runtime link, onto the host's C
// library. Ending the process (abort, exit, _amsg_exit) and long jumps end the call into the image.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <mutex>
#include <string>

#include "platform/host/error_line.h"
#include "platform/host/host_control.h"
#include "platform/host/unaligned_text.h"
#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

namespace image_loader::detail {
namespace {

using Initializer = void(IMAGE_API*)();
using CheckedInitializer = int(IMAGE_API*)();

// ---- Streams: the runtime's three standard streams, as the image finds them through __iob_func -----------
constexpr std::size_t kRuntimeFileSize = 48;
alignas(16) unsigned char standardStreams[3 * kRuntimeFileSize];

std::FILE* HostStream(const void* file) {
    const auto* at = static_cast<const unsigned char*>(file);
    if (at == standardStreams + kRuntimeFileSize) return stdout;
    if (at == standardStreams + 2 * kRuntimeFileSize) return stderr;
    return nullptr;
}

IMAGE_API void* StandardStreams() { return standardStreams; }

IMAGE_API int PutChar(int character, void* file) {
    std::FILE* stream = HostStream(file);
    return stream != nullptr ? std::fputc(character, stream) : EOF;
}

IMAGE_API int PutText(const char* text, void* file) {
    std::FILE* stream = HostStream(file);
    return stream != nullptr && text != nullptr ? std::fputs(text, stream) : EOF;
}

IMAGE_API std::size_t WriteBlock(const void* data, std::size_t size, std::size_t count, void* file) {
    std::FILE* stream = HostStream(file);
    return stream != nullptr ? std::fwrite(data, size, count, stream) : 0;
}

// printf formatting over the Windows argument list: every argument takes one 8-byte slot. Floating
// point conversions are shown as "(float)": the image's runtime uses them in no message.
class Arguments {
public:
    explicit Arguments(const std::uint64_t* slots) : slot(slots) {}
    std::uint64_t Next() { return *slot++; }

private:
    const std::uint64_t* slot;
};

std::string Format(const char* format, Arguments arguments) {
    std::string out;
    for (const char* at = format; *at != '\0'; ++at) {
        if (*at != '%') {
            out.push_back(*at);
            continue;
        }
        std::string directive = "%";
        ++at;
        while (*at != '\0' && std::strchr("-+ #0", *at) != nullptr) directive.push_back(*at++);
        auto number = [&] {
            if (*at == '*') {
                directive += std::to_string(static_cast<int>(arguments.Next()));
                ++at;
            }
            while (*at >= '0' && *at <= '9') directive.push_back(*at++);
        };
        number();
        if (*at == '.') {
            directive.push_back(*at++);
            number();
        }
        int longs = 0;
        bool half = false;
        for (;; ++at) {
            if (*at == 'l' || *at == 'z' || *at == 'j' || *at == 't' || *at == 'L') {
                longs += *at == 'l' ? 1 : 2;
            } else if (*at == 'h') {
                half = true;
            } else if (std::strncmp(at, "I64", 3) == 0) {
                longs = 2;
                at += 2;
            } else if (std::strncmp(at, "I32", 3) == 0) {
                longs = 0;
                at += 2;
            } else {
                break;
            }
        }
        const char conversion = *at;
        if (conversion == '\0') break;
        char piece[512];
        const std::string full = directive + (std::strchr("diuxXo", conversion) != nullptr ? "ll" : "") + conversion;
        switch (conversion) {
            case 'd':
            case 'i': {
                const std::uint64_t raw = arguments.Next();
                const long long value = longs >= 2 ? static_cast<long long>(raw)
                                        : half     ? static_cast<short>(raw)
                                                   : static_cast<int>(raw);
                std::snprintf(piece, sizeof piece, full.c_str(), value);
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const std::uint64_t raw = arguments.Next();
                const unsigned long long value = longs >= 2 ? raw : half ? static_cast<unsigned short>(raw)
                                                                        : static_cast<unsigned>(raw);
                std::snprintf(piece, sizeof piece, full.c_str(), value);
                break;
            }
            case 'c': std::snprintf(piece, sizeof piece, full.c_str(), static_cast<int>(arguments.Next())); break;
            case 'p': std::snprintf(piece, sizeof piece, "%p", reinterpret_cast<void*>(arguments.Next())); break;
            case 's': {
                const auto* text = reinterpret_cast<const char*>(arguments.Next());
                std::snprintf(piece, sizeof piece, full.c_str(), text != nullptr ? text : "(null)");
                break;
            }
            case 'S': {
                const auto* text = reinterpret_cast<const char16_t*>(arguments.Next());
                const std::string narrow = text != nullptr ? host::Utf8FromUtf16(text) : std::string("(null)");
                std::snprintf(piece, sizeof piece, "%s", narrow.c_str());
                break;
            }
            case '%': std::snprintf(piece, sizeof piece, "%%"); break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                arguments.Next();
                std::snprintf(piece, sizeof piece, "(float)");
                break;
            default: std::snprintf(piece, sizeof piece, "%s%c", directive.c_str(), conversion); break;
        }
        out += piece;
    }
    return out;
}

int WriteFormatted(void* file, const char* format, const std::uint64_t* slots) {
    std::FILE* stream = HostStream(file);
    if (stream == nullptr || format == nullptr) return -1;
    const std::string text = Format(format, Arguments(slots));
    return static_cast<int>(std::fwrite(text.data(), 1, text.size(), stream));
}

IMAGE_API int FormatToStream(void* file, const char* format, const std::uint64_t* slots) {
    return WriteFormatted(file, format, slots);
}

IMAGE_API int FormatVariadicToStream(void* file, const char* format, ...) {
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, format);
    const int written = WriteFormatted(file, format, reinterpret_cast<const std::uint64_t*>(list));
    __builtin_ms_va_end(list);
    return written;
}

IMAGE_API int FormatVariadic(const char* format, ...) {
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, format);
    const int written =
        WriteFormatted(standardStreams + kRuntimeFileSize, format, reinterpret_cast<const std::uint64_t*>(list));
    __builtin_ms_va_end(list);
    return written;
}

// ---- Memory and strings ------------------------------------------------------------------------------
// Every block is recorded with the image that took it, so that unloading the image frees what it kept.
void Record(void* block) { Hold(Held::HeapBlock, block); }

// A request past the host's largest block (or one whose count times size overflows) fails with ENOMEM as
// the image's runtime fails it.
bool TooLarge(std::size_t size) {
    if (size <= host::kLargestAllocation) return false;
    errno = ENOMEM;
    return true;
}

IMAGE_API void* Allocate(std::size_t size) {
    if (TooLarge(size)) return nullptr;
    void* block = std::malloc(size);
    Record(block);
    return block;
}

IMAGE_API void* AllocateZeroed(std::size_t count, std::size_t size) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    if (TooLarge(total)) return nullptr;
    void* block = std::calloc(count, size);
    Record(block);
    return block;
}

IMAGE_API void* Reallocate(void* block, std::size_t size) {
    if (TooLarge(size)) return nullptr;  // the block stays the image's, unchanged
    // Forgotten first: once realloc has moved it, the old address may be handed out again at once.
    DropBlock(Held::HeapBlock, block, "realloc");
    void* moved = std::realloc(block, size);
    Record(moved != nullptr || size == 0 ? moved : block);
    return moved;
}

IMAGE_API void Release(void* block) {
    DropBlock(Held::HeapBlock, block, "free");
    std::free(block);
}
IMAGE_API void* CopyMemory(void* to, const void* from, std::size_t size) {
    CheckReadable(from, size);
    CheckImageWritable(to, size);
    return std::memcpy(to, from, size);
}
IMAGE_API void* MoveMemory(void* to, const void* from, std::size_t size) {
    CheckReadable(from, size);
    CheckImageWritable(to, size);
    return std::memmove(to, from, size);
}
IMAGE_API void* FillMemory(void* to, int value, std::size_t size) {
    CheckImageWritable(to, size);
    return std::memset(to, value, size);
}
IMAGE_API std::size_t TextLength(const char* text) { return std::strlen(text); }
IMAGE_API std::size_t WideLength(const char16_t* text) { return host::detail::UnitCount(text); }
IMAGE_API int CompareText(const char* a, const char* b) { return std::strcmp(a, b); }
IMAGE_API int CompareTextN(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n); }
IMAGE_API char* DuplicateText(const char* text) {
    char* copy = text != nullptr ? strdup(text) : nullptr;
    Record(copy);
    return copy;
}
IMAGE_API const char* ErrorText(int number) { return std::strerror(number); }

IMAGE_API char* UnsignedToText(unsigned long value, char* buffer, int radix) {
    // The Windows `unsigned long` is 32 bits.
    std::uint32_t rest = static_cast<std::uint32_t>(value);
    if (radix < 2 || radix > 36) radix = 10;
    char digits[40];
    int count = 0;
    do {
        const auto digit = static_cast<int>(rest % static_cast<std::uint32_t>(radix));
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        rest /= static_cast<std::uint32_t>(radix);
    } while (rest != 0);
    for (int i = 0; i < count; ++i) buffer[i] = digits[count - 1 - i];
    buffer[count] = '\0';
    return buffer;
}

// ---- Start-up and shutdown ----------------------------------------------------------------------------
IMAGE_API void RunInitializers(Initializer* begin, Initializer* end) {
    for (Initializer* at = begin; at < end; ++at) {
        if (*at != nullptr) static_cast<void>(CallImage(reinterpret_cast<const void*>(*at)));
    }
}

IMAGE_API int RunInitializersChecked(CheckedInitializer* begin, CheckedInitializer* end) {
    for (auto* at = begin; at < end; ++at) {
        if (*at == nullptr) continue;
        if (const auto failed = static_cast<int>(CallImage(reinterpret_cast<const void*>(*at))); failed != 0) {
            return failed;
        }
    }
    return 0;
}

std::recursive_mutex runtimeLocks[64];

IMAGE_API void Lock(int number) {
    if (number >= 0 && number < 64) runtimeLocks[number].lock();
}
IMAGE_API void Unlock(int number) {
    if (number >= 0 && number < 64) runtimeLocks[number].unlock();
}

thread_local int runtimeErrno = 0;
IMAGE_API int* ErrnoLocation() { return &runtimeErrno; }

thread_local char endReason[128];

IMAGE_API void Abort() { EndImageCall("the image called abort"); }
IMAGE_API void Exit(int code) {
    host::LineInto(endReason, "the image called exit(%d)", code);
    EndImageCall(endReason);
}
IMAGE_API void RuntimeExit(int code) {
    host::LineInto(endReason, "the image's runtime stopped with error %d (_amsg_exit)", code);
    EndImageCall(endReason);
}
IMAGE_API void EndThread(unsigned) { EndImageCall("the image ended its thread (_endthreadex)"); }
IMAGE_API void LongJump(void*, int) { EndImageCall("the image called longjmp, which is not served"); }
// A jump buffer is never filled: the long jump back to it ends the call instead.
IMAGE_API int SetJump(void*, void*) { return 0; }

IMAGE_API std::uintptr_t BeginThread(void*, unsigned, void*, void*, unsigned, unsigned*) {
    runtimeErrno = EAGAIN;
    return 0;
}

// The image's signal handlers are never installed: the host process's signals stay its own.
IMAGE_API void* Signal(int, void*) { return nullptr; }

struct RuntimeLocale {
    const char* text[10];
    char values[8];
};
const RuntimeLocale cLocale{{".", "", "", "", "", "", "", "", "", ""},
                            {CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX, CHAR_MAX}};
IMAGE_API const RuntimeLocale* LocaleConventions() { return &cLocale; }
IMAGE_API unsigned LocaleCodePage() { return 0; }
IMAGE_API int MaxCharacterBytes() { return 1; }

}  // namespace

std::span<const Adapter> RuntimeAdapters() {
    static const std::array kAdapters{
        Own("__iob_func", &StandardStreams),
        Own("fputc", &PutChar),
        Own("fputs", &PutText),
        Own("fwrite", &WriteBlock),
        Own("vfprintf", &FormatToStream),
        Own("fprintf", &FormatVariadicToStream),
        Own("printf", &FormatVariadic),
        Own("malloc", &Allocate),
        Own("calloc", &AllocateZeroed),
        Own("realloc", &Reallocate),
        Own("free", &Release),
        Own("memcpy", &CopyMemory),
        Own("memmove", &MoveMemory),
        Own("memset", &FillMemory),
        Own("strlen", &TextLength),
        Own("wcslen", &WideLength),
        Own("strcmp", &CompareText),
        Own("strncmp", &CompareTextN),
        Own("_strdup", &DuplicateText),
        Own("strerror", &ErrorText),
        Own("_ultoa", &UnsignedToText),
        Own("_initterm", &RunInitializers),
        Own("_initterm_e", &RunInitializersChecked),
        Own("_lock", &Lock),
        Own("_unlock", &Unlock),
        Own("_errno", &ErrnoLocation),
        Own("abort", &Abort),
        Own("exit", &Exit),
        Own("_amsg_exit", &RuntimeExit),
        Own("_endthreadex", &EndThread),
        Own("_beginthreadex", &BeginThread),
        Own("longjmp", &LongJump),
        Own("_setjmp", &SetJump),
        Own("signal", &Signal),
        Own("localeconv", &LocaleConventions),
        Own("___lc_codepage_func", &LocaleCodePage),
        Own("___mb_cur_max_func", &MaxCharacterBytes),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
