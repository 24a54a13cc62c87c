// The channel between regscript and the child process a module's code runs in: a stream socket
// carrying framed messages (a 4-byte length, a kind byte, the payload), and the encoding of their
// fields. The parent reads whatever the child sends as untrusted input: every read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace regscript::containment {

enum class MessageKind : std::uint8_t {
    Start = 1,       // parent to child: run the module's code now
    RegistryCall,    // child to parent: one registry function and its arguments
    RegistryReply,   // parent to child: its result and what it gives back
    DebugText,       // child to parent: the module's debug output
    Outcome,         // child to parent: the call's HRESULT and, when it failed, the line saying why
    RefusedCall,     // child to parent: the system call number the filter refused
};

// The largest registry value the channel carries, and the largest frame (a value and its names).
inline constexpr std::size_t kMaxValueBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxFrameBytes = kMaxValueBytes + (std::size_t{256} << 10);
inline constexpr std::size_t kFrameHeaderBytes = 5;

// Fields appended to a payload, little-endian.
class MessageWriter {
public:
    void U8(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
    void U32(std::uint32_t value);
    void U64(std::uint64_t value);
    // A length (u32) and the bytes.
    void Bytes(const void* data, std::size_t size);
    void Text(std::u16string_view text) { Bytes(text.data(), text.size() * sizeof(char16_t)); }
    [[nodiscard]] const std::string& Payload() const { return bytes; }

private:
    std::string bytes;
};

// Fields read from a payload; any read past its end, or a length above its bound, makes the reader
// fail for good (Ok() false) and gives zeros from then on.
class MessageReader {
public:
    explicit MessageReader(std::string_view payload) : rest(payload) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    bool Flag() { return U8() != 0; }
    // At most `maxBytes`; false (and the reader failed) beyond that.
    bool Bytes(std::string& into, std::size_t maxBytes);
    // At most `maxUnits` UTF-16 units, none of them NUL.
    bool Text(std::u16string& into, std::size_t maxUnits);
    [[nodiscard]] bool Ok() const { return ok; }
    // True when every byte was read and nothing failed.
    [[nodiscard]] bool Finished() const { return ok && rest.empty(); }

private:
    bool Take(void* into, std::size_t size);
    std::string_view rest;
    bool ok = true;
};

// One frame's bytes: header and payload.
[[nodiscard]] std::string Frame(MessageKind kind, std::string_view payload);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; false when the peer is gone.
// Never raises SIGPIPE.
[[nodiscard]] bool SendAll(int fd, std::string_view bytes);
inline bool Send(int fd, MessageKind kind, std::string_view payload) { return SendAll(fd, Frame(kind, payload)); }

// Reads one whole frame from `fd`, blocking: the child's side, whose peer is the tool itself. False
// when the peer closed the channel or sent a frame above the bound.
[[nodiscard]] bool ReceiveBlocking(int fd, MessageKind& kind, std::string& payload);

// Frames cut out of bytes as they arrive: the parent's side.
class FrameBuffer {
public:
    // Appends what was read.
    void Append(const char* data, std::size_t size) { pending.append(data, size); }
    enum class Next { Frame, Incomplete, Malformed };
    // The next whole frame, if one has arrived; Malformed for a length above the bound or zero.
    Next Take(MessageKind& kind, std::string& payload);

private:
    std::string pending;
};

}  // namespace regscript::containment
