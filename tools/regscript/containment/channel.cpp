// Framing and field encoding of the containment channel.
#include "tools/regscript/containment/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace regscript::containment {
namespace {

// Turns integers, byte strings and UTF-16 text into payload fields, and payloads into
// length-prefixed frames for a socket. What a MessageWriter gathers goes through Frame and
// SendAll; the other end recovers it with ReceiveBlocking, or with FrameBuffer::Take when bytes
// arrive piecemeal. A MessageReader must then take the fields in the order they were written,
// since nothing in the payload marks their types.
void PutLittle(std::string& bytes, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLittle(const unsigned char* bytes, std::size_t size) {
    std::uint64_t value = 0;
    // Widened before the shift, as a byte promoted to int could not be shifted by 32 or more.
    // Bytes 2C 01 00 00 give 44 + (1 << 8) = 300.
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

bool ReadAll(int fd, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        // End of stream fails too, even after part of the bytes has arrived.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void MessageWriter::U32(std::uint32_t value) { PutLittle(bytes, value, 4); }

void MessageWriter::U64(std::uint64_t value) { PutLittle(bytes, value, 8); }

void MessageWriter::Bytes(const void* data, std::size_t size) {
    U32(static_cast<std::uint32_t>(size));
    bytes.append(static_cast<const char*>(data), size);
}

bool MessageReader::Take(void* into, std::size_t size) {
    if (!ok || rest.size() < size) {
        ok = false;
        // U8, U32 and U64 ignore the result, so the zeros are what they return after a failure.
        std::memset(into, 0, size);
        return false;
    }
    std::memcpy(into, rest.data(), size);
    rest.remove_prefix(size);
    return true;
}

std::uint8_t MessageReader::U8() {
    unsigned char value = 0;
    Take(&value, 1);
    return value;
}

std::uint32_t MessageReader::U32() {
    unsigned char value[4];
    Take(value, sizeof value);
    return static_cast<std::uint32_t>(GetLittle(value, sizeof value));
}

std::uint64_t MessageReader::U64() {
    unsigned char value[8];
    Take(value, sizeof value);
    return GetLittle(value, sizeof value);
}

bool MessageReader::Bytes(std::string& into, std::size_t maxBytes) {
    const std::uint32_t size = U32();
    // `ok` is tested because a failed U32 gives 0, which would pass for an empty field.
    if (!ok || size > maxBytes || size > rest.size()) {
        ok = false;
        return false;
    }
    into.assign(rest.data(), size);
    rest.remove_prefix(size);
    return true;
}

bool MessageReader::Text(std::u16string& into, std::size_t maxUnits) {
    std::string bytes;
    // An odd byte count cannot be whole UTF-16 units.
    if (!Bytes(bytes, maxUnits * sizeof(char16_t)) || bytes.size() % sizeof(char16_t) != 0) {
        ok = false;
        return false;
    }
    into.resize(bytes.size() / sizeof(char16_t));
    std::memcpy(into.data(), bytes.data(), bytes.size());
    if (into.find(u'\0') != std::u16string::npos) ok = false;
    return ok;
}

std::string Frame(MessageKind kind, std::string_view payload) {
    std::string frame;
    frame.reserve(kFrameHeaderBytes + payload.size());
    // The length counts the kind byte but not itself: a 3-byte payload gives length 4 and a frame
    // of 8 bytes.
    PutLittle(frame, payload.size() + 1, 4);
    frame.push_back(static_cast<char>(kind));
    frame.append(payload);
    return frame;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool ReceiveBlocking(int fd, MessageKind& kind, std::string& payload) {
    unsigned char header[kFrameHeaderBytes];
    if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    const std::uint64_t length = GetLittle(header, 4);
    // Checked before the resize: zero would wrap `length - 1`, and the bound limits what a peer's
    // length can allocate.
    if (length == 0 || length > kMaxFrameBytes) return false;
    kind = static_cast<MessageKind>(header[4]);
    payload.resize(length - 1);
    return ReadAll(fd, payload.data(), payload.size());
}

FrameBuffer::Next FrameBuffer::Take(MessageKind& kind, std::string& payload) {
    if (pending.size() < 4) return Next::Incomplete;
    const std::uint64_t length = GetLittle(reinterpret_cast<const unsigned char*>(pending.data()), 4);
    // Judged from the length alone, so an oversized frame is refused before its body is buffered.
    if (length == 0 || length > kMaxFrameBytes) return Next::Malformed;
    if (pending.size() < 4 + length) return Next::Incomplete;
    kind = static_cast<MessageKind>(pending[4]);
    payload.assign(pending, kFrameHeaderBytes, length - 1);
    // Bytes of a following frame move to the front, so callers repeat Take until it stops
    // returning Frame.
    pending.erase(0, 4 + length);
    return Next::Frame;
}

}  // namespace regscript::containment
