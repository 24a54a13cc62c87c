// Registry calls forwarded from the child and served by the parent. A request names the function and
// carries its arguments: each pointer argument as a presence flag, what is read through it (a name,
// data, a buffer's capacity) after the flag. The reply carries the status and every output the local
// function would have written: scalars always, buffers when the call succeeded.
#include "tools/regscript/containment/registry_forwarding.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tools/regscript/containment/channel.h"

namespace regscript::containment {
namespace {

using namespace platform;

// Each registry call is one round trip: a ForwardingClient method packs a function number, the key
// handle and its arguments, Exchange blocks for the answer, and RegistryServer::Serve unpacks the
// request, makes the host call and packs the results. No field is labelled in a message, so the
// order a client method writes in and the order its case in Serve reads in must change together,
// and likewise for the reply. The child holds handles as plain numbers; the server remembers which
// ones it gave out and answers only for those and the predefined range. Numbering starts at 1, so
// zero reaches Serve's default.
enum class Function : std::uint32_t {
    OpenKey = 1, CreateKey, CloseKey, DeleteKey, DeleteKeyEx, EnumKey, QueryInfoKey, SetValue, DeleteValue,
    QueryValue, EnumValue,
};

// A full key path of the deepest registry (512 levels of 255 units) fits; so does every value name.
constexpr std::size_t kMaxTextUnits = 140 * 1024;
// Buffers the caller offers are served up to these sizes: every key and value name fits the first,
// every value the channel carries the second.
constexpr DWORD kMaxNameBuffer = 140 * 1024;
constexpr DWORD kMaxDataBuffer = static_cast<DWORD>(kMaxValueBytes);
// The exit status of a child whose parent stopped answering.
constexpr int kExitChannelLost = 121;

// ---- The child's side ----------------------------------------------------------------------------------

// Sends `request` and waits for the reply; a channel that broke leaves the child nothing to do.
std::string Exchange(int channel, const MessageWriter& request) {
    MessageKind kind{};
    std::string reply;
    // The tests run in order, so no reply is awaited for a request that could not be sent. A
    // message of any other kind counts as a lost channel too.
    if (!Send(channel, MessageKind::RegistryCall, request.Payload()) || !ReceiveBlocking(channel, kind, reply) ||
        kind != MessageKind::RegistryReply) {
        // _exit ends the process at once, without exit handlers or static destructors. Callers of
        // Exchange therefore never see a failed exchange and need no check for one.
        _exit(kExitChannelLost);
    }
    return reply;
}

// A reply and the reader of its fields, which reads the reply's own bytes.
struct Reply {
    // Members are initialised in declaration order, so bytes is filled before fields is built on
    // it. Swapping the two declarations would hand the reader a string that is not constructed
    // yet.
    explicit Reply(std::string payload) : bytes(std::move(payload)), fields(bytes) {}
    // A copied reader would still look into the bytes of the object it came from, so a Reply stays
    // where it was built.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    std::string bytes;
    MessageReader fields;
};

// For the calls whose reply is their status alone.
LSTATUS ExchangeForStatus(int channel, const MessageWriter& request) {
    Reply answer(Exchange(channel, request));
    return static_cast<LSTATUS>(answer.fields.U32());
}

MessageWriter Request(Function function, HKEY key) {
    MessageWriter request;
    request.U32(static_cast<std::uint32_t>(function));
    // The handle travels as 64 bits. The child only hands the number back, since the key behind it
    // is open in the parent.
    request.U64(reinterpret_cast<std::uintptr_t>(key));
    return request;
}

// False when the text is longer than a request carries: the call then fails as for a bad name.
bool PutText(MessageWriter& request, const char16_t* text) {
    // The flag keeps null apart from empty: null sends 0 and nothing more, while an empty string
    // sends 1 and a text of zero units.
    request.U8(text != nullptr);
    if (text == nullptr) return true;
    const std::size_t units = std::char_traits<char16_t>::length(text);
    // TakeText applies the same limit, so a text accepted here is not too long for the server:
    // 143,360 units pass, one more does not.
    if (units > kMaxTextUnits) return false;
    request.Text({text, units});
    return true;
}

// A DWORD the callee reads and writes: its presence and value.
void PutScalar(MessageWriter& request, const DWORD* value) {
    request.U8(value != nullptr);
    // Zero stands in for an absent value, so the field is there in both cases and the server can
    // read it without looking at the flag.
    request.U32(value != nullptr ? *value : 0);
}

void GetScalar(MessageReader& reply, DWORD* into) {
    // The field is read even when the caller passed null; skipping it would make the next read
    // start in the wrong place.
    const DWORD value = reply.U32();
    if (into != nullptr) *into = value;
}

void GetTime(MessageReader& reply, FILETIME* into) {
    const std::uint64_t value = reply.U64();
    // The cast keeps the low 32 bits and the shift brings down the high ones: 0x0000000200000005
    // gives low 5 and high 2. TimeValue does the reverse.
    if (into != nullptr) *into = FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Copies a returned buffer into the caller's, within the capacity the caller named.
void GetBuffer(MessageReader& reply, void* into, std::size_t capacity) {
    std::string bytes;
    // A field that cannot be read leaves the caller's memory untouched. The bound covers a name as
    // well as a value: a name buffer takes at most 143,360 units of two bytes, 286,720 bytes.
    if (!reply.Bytes(bytes, kMaxValueBytes + kMaxNameBuffer * sizeof(char16_t))) return;
    // The shorter length wins: 8 returned bytes for a capacity of 512 copy 8, and the rest of the
    // caller's buffer keeps what it held. The empty field of a failed call copies nothing.
    if (into != nullptr) std::memcpy(into, bytes.data(), std::min(bytes.size(), capacity));
}

// ---- The parent's side ---------------------------------------------------------------------------------

struct OptionalText {
    bool present = false;
    std::u16string text;
    // The pointer leads into this object's own string, so the object has to outlive the host call
    // it is passed to.
    [[nodiscard]] const char16_t* Pointer() const { return present ? text.c_str() : nullptr; }
};

OptionalText TakeText(MessageReader& request) {
    OptionalText text;
    text.present = request.Flag();
    // The text field exists only after a set flag, as PutText wrote it; reading it regardless
    // would consume the fields that follow.
    if (text.present) request.Text(text.text, kMaxTextUnits);
    return text;
}

struct Scalar {
    bool present = false;
    DWORD value = 0;
    // The host call writes straight into value, and the reply then sends value. If the call leaves
    // it alone, the child gets back the number it sent.
    [[nodiscard]] DWORD* Pointer() { return present ? &value : nullptr; }
};

Scalar TakeScalar(MessageReader& request) {
    Scalar scalar;
    scalar.present = request.Flag();
    // Read whether or not the flag is set, because PutScalar writes the number in both cases.
    scalar.value = request.U32();
    return scalar;
}

std::uint64_t TimeValue(const FILETIME& time) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 2 and low 5 give 0x0000000200000005.
    return std::uint64_t{time.dwLowDateTime} | std::uint64_t{time.dwHighDateTime} << 32;
}

}  // namespace

// ---- ForwardingClient ------------------------------------------------------------------------------------

LSTATUS ForwardingClient::OpenKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    MessageWriter request = Request(Function::OpenKey, key);
    // This return comes before Exchange, so the half-built request is dropped and the channel sees
    // neither a request nor a reply.
    if (!PutText(request, subKey)) return ERROR_INVALID_PARAMETER;
    request.U32(options);
    request.U32(access);
    // Only the wish for a result is sent; the address itself means something in the child alone.
    request.U8(result != nullptr);
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    const std::uint64_t opened = reply.U64();
    // The caller's handle is set on success only. The reply carries the field in every case, so it
    // is read above before the status is looked at.
    if (status == ERROR_SUCCESS && result != nullptr) *result = reinterpret_cast<HKEY>(opened);
    return status;
}

// The host registry does not read the security attributes: they stay in the child.
LSTATUS ForwardingClient::CreateKey(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                    REGSAM access, const SECURITY_ATTRIBUTES*, HKEY* result,
                                    DWORD* disposition) {
    MessageWriter request = Request(Function::CreateKey, key);
    // Both texts go ahead of the numbers, although the parameter list has reserved between them;
    // the server's case reads them in this order.
    if (!PutText(request, subKey) || !PutText(request, keyClass)) return ERROR_INVALID_PARAMETER;
    request.U32(reserved);
    request.U32(options);
    request.U32(access);
    request.U8(result != nullptr);
    PutScalar(request, disposition);
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    const std::uint64_t opened = reply.U64();
    // Written back whatever the status. The request carried the caller's value, so a call that
    // sets no disposition returns the old one.
    GetScalar(reply, disposition);
    if (status == ERROR_SUCCESS && result != nullptr) *result = reinterpret_cast<HKEY>(opened);
    return status;
}

LSTATUS ForwardingClient::CloseKey(HKEY key) {
    return ExchangeForStatus(channel, Request(Function::CloseKey, key));
}

LSTATUS ForwardingClient::DeleteKey(HKEY key, LPCWSTR subKey) {
    MessageWriter request = Request(Function::DeleteKey, key);
    if (!PutText(request, subKey)) return ERROR_INVALID_PARAMETER;
    return ExchangeForStatus(channel, request);
}

LSTATUS ForwardingClient::DeleteKeyEx(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
    MessageWriter request = Request(Function::DeleteKeyEx, key);
    if (!PutText(request, subKey)) return ERROR_INVALID_PARAMETER;
    request.U32(view);
    request.U32(reserved);
    return ExchangeForStatus(channel, request);
}

LSTATUS ForwardingClient::EnumKey(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD*, LPWSTR keyClass,
                                  DWORD* classLength, FILETIME* lastWriteTime) {
    // The unnamed fifth parameter is not sent; the server passes null in its place.
    MessageWriter request = Request(Function::EnumKey, key);
    request.U32(index);
    request.U8(name != nullptr);
    PutScalar(request, nameLength);
    request.U8(keyClass != nullptr);
    PutScalar(request, classLength);
    request.U8(lastWriteTime != nullptr);
    // Both capacities must be saved before the reply is read, because GetScalar overwrites the
    // same variables with the returned lengths. With a capacity of 256 and the name "Run", reading
    // it afterwards would give 3 and cut off the terminator.
    const DWORD nameCapacity = nameLength != nullptr ? *nameLength : 0;
    const DWORD classCapacity = classLength != nullptr ? *classLength : 0;
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    GetScalar(reply, nameLength);
    GetScalar(reply, classLength);
    GetTime(reply, lastWriteTime);
    GetBuffer(reply, name, std::size_t{nameCapacity} * sizeof(char16_t));
    GetBuffer(reply, keyClass, std::size_t{classCapacity} * sizeof(char16_t));
    return status;
}

LSTATUS ForwardingClient::QueryInfoKey(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD*, DWORD* subKeys,
                                       DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                                       DWORD* maxValueNameLength, DWORD* maxValueLength,
                                       DWORD* securityDescriptorLength, FILETIME* lastWriteTime) {
    MessageWriter request = Request(Function::QueryInfoKey, key);
    request.U8(keyClass != nullptr);
    // The order is shared with scalars[0] to scalars[7] in Serve. classLength must stay first: the
    // server takes that one as the capacity of the class buffer.
    DWORD* const scalars[] = {classLength, subKeys, maxSubKeyLength, maxClassLength, values,
                              maxValueNameLength, maxValueLength, securityDescriptorLength};
    for (DWORD* scalar : scalars) PutScalar(request, scalar);
    request.U8(lastWriteTime != nullptr);
    const DWORD classCapacity = classLength != nullptr ? *classLength : 0;
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    for (DWORD* scalar : scalars) GetScalar(reply, scalar);
    GetTime(reply, lastWriteTime);
    GetBuffer(reply, keyClass, std::size_t{classCapacity} * sizeof(char16_t));
    return status;
}

LSTATUS ForwardingClient::SetValue(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                   DWORD size) {
    MessageWriter request = Request(Function::SetValue, key);
    if (!PutText(request, valueName)) return ERROR_INVALID_PARAMETER;
    request.U32(reserved);
    request.U32(type);
    // The size is a field of its own, besides the length of the byte block, because it still has
    // to reach the host when data is null and no block follows.
    request.U32(size);
    request.U8(data != nullptr);
    if (data != nullptr) {
        // The server reads no more than this many bytes, so a larger value fails here with nothing
        // sent.
        if (size > kMaxValueBytes) return ERROR_NOT_ENOUGH_MEMORY;
        request.Bytes(data, size);
    }
    return ExchangeForStatus(channel, request);
}

LSTATUS ForwardingClient::DeleteValue(HKEY key, LPCWSTR valueName) {
    MessageWriter request = Request(Function::DeleteValue, key);
    if (!PutText(request, valueName)) return ERROR_INVALID_PARAMETER;
    return ExchangeForStatus(channel, request);
}

LSTATUS ForwardingClient::QueryValue(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    MessageWriter request = Request(Function::QueryValue, key);
    if (!PutText(request, valueName)) return ERROR_INVALID_PARAMETER;
    PutScalar(request, type);
    request.U8(data != nullptr);
    PutScalar(request, size);
    // Saved before the reply changes *size. With a capacity of 4 and a value of 10 bytes the host
    // reports ERROR_MORE_DATA: the caller's size becomes 10 and no data is copied.
    const DWORD capacity = size != nullptr ? *size : 0;
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    GetScalar(reply, type);
    GetScalar(reply, size);
    GetBuffer(reply, data, capacity);
    return status;
}

LSTATUS ForwardingClient::EnumValue(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD*,
                                    DWORD* type, BYTE* data, DWORD* dataLength) {
    MessageWriter request = Request(Function::EnumValue, key);
    request.U32(index);
    request.U8(valueName != nullptr);
    PutScalar(request, valueNameLength);
    PutScalar(request, type);
    request.U8(data != nullptr);
    PutScalar(request, dataLength);
    const DWORD nameCapacity = valueNameLength != nullptr ? *valueNameLength : 0;
    const DWORD dataCapacity = dataLength != nullptr ? *dataLength : 0;
    Reply answer(Exchange(channel, request));
    MessageReader& reply = answer.fields;
    const auto status = static_cast<LSTATUS>(reply.U32());
    GetScalar(reply, valueNameLength);
    GetScalar(reply, type);
    GetScalar(reply, dataLength);
    GetBuffer(reply, valueName, std::size_t{nameCapacity} * sizeof(char16_t));
    // The data capacity is already in bytes, while the name's is in two-byte units and is doubled
    // above.
    GetBuffer(reply, data, dataCapacity);
    return status;
}

// ---- RegistryServer --------------------------------------------------------------------------------------

namespace {

// A buffer the parent offers in place of the child's: its capacity bounded, and what the call wrote
// sent back only when it succeeded.
struct Buffer {
    explicit Buffer(bool present) : present(present) {}
    bool present;
    std::vector<char> bytes;
    void Size(std::size_t size) {
        // Must run before Pointer(), as it allocates the memory. The zero fill means that bytes
        // the host does not write go back as zeros.
        if (present) bytes.assign(size, 0);
    }
    template <typename Unit>
    [[nodiscard]] Unit* Pointer() {
        return present ? reinterpret_cast<Unit*>(bytes.data()) : nullptr;
    }
    void Put(MessageWriter& reply, LSTATUS status, std::size_t written) const {
        const bool sent = present && status == ERROR_SUCCESS;
        // An unsent buffer still puts a field of length zero, so the reply keeps its layout. The
        // minimum matters when the terminator is counted in but the capacity was 0: written is 2,
        // the buffer holds 0, and 0 bytes go.
        reply.Bytes(bytes.data(), sent ? std::min(written, bytes.size()) : 0);
    }
};

DWORD Bounded(const Scalar& capacity, DWORD bound) { return std::min(capacity.value, bound); }

}  // namespace

RegistryServer::~RegistryServer() {
    // CloseKey erases what the child closed, so these are the handles it left open when it ended.
    for (HKEY key : opened) static_cast<void>(RegCloseKey(key));
}

bool RegistryServer::Known(HKEY key) const {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    // Predefined keys are fixed numbers that no open call returned, so they are recognised by
    // range, both ends included.
    const bool predefined = value >= reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT) &&
                            value <= reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT) + 0x10;
    return predefined || opened.contains(key);
}

void RegistryServer::Opened(LSTATUS status, bool wanted, HKEY key) {
    // Without success, or without a wanted result, key is still the null its case started with and
    // must not enter the set.
    if (status == ERROR_SUCCESS && wanted) opened.insert(key);
}

bool RegistryServer::Serve(std::string_view payload, std::string& replyBytes) {
    MessageReader request(payload);
    // The cast checks nothing; a number outside the enumeration ends in the default case.
    const auto function = static_cast<Function>(request.U32());
    const auto key = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(request.U64()));
    MessageWriter reply;
    // Every field is read before the call: a request that does not decode whole serves nothing.
    auto Refused = [&] { return !request.Finished(); };
    // Only a lookup, so it may precede the decoding check. For an unknown key each case replies
    // ERROR_INVALID_HANDLE without a host call, and Serve still returns true because the request
    // itself was well formed.
    const bool known = Known(key);
    switch (function) {
        case Function::OpenKey: {
            const OptionalText subKey = TakeText(request);
            const DWORD options = request.U32();
            const REGSAM access = request.U32();
            const bool wantsResult = request.Flag();
            if (Refused()) return false;
            HKEY result = nullptr;
            // An unwanted result is passed on as null, so the host registry gives its own status
            // for it.
            const LSTATUS status = known ? RegOpenKeyExW(key, subKey.Pointer(), options, access,
                                                         wantsResult ? &result : nullptr)
                                         : ERROR_INVALID_HANDLE;
            Opened(status, wantsResult, result);
            reply.U32(static_cast<std::uint32_t>(status));
            reply.U64(reinterpret_cast<std::uintptr_t>(result));
            break;
        }
        case Function::CreateKey: {
            const OptionalText subKey = TakeText(request);
            // Not const, because RegCreateKeyExW takes the class as a writable string; data() is
            // passed for that reason instead of Pointer().
            OptionalText keyClass = TakeText(request);
            const DWORD reserved = request.U32();
            const DWORD options = request.U32();
            const REGSAM access = request.U32();
            const bool wantsResult = request.Flag();
            Scalar disposition = TakeScalar(request);
            if (Refused()) return false;
            HKEY result = nullptr;
            const LSTATUS status =
                known ? RegCreateKeyExW(key, subKey.Pointer(), reserved,
                                        keyClass.present ? keyClass.text.data() : nullptr, options, access,
                                        nullptr, wantsResult ? &result : nullptr,
                                        disposition.Pointer())
                      : ERROR_INVALID_HANDLE;
            Opened(status, wantsResult, result);
            reply.U32(static_cast<std::uint32_t>(status));
            reply.U64(reinterpret_cast<std::uintptr_t>(result));
            reply.U32(disposition.value);
            break;
        }
        case Function::CloseKey: {
            if (Refused()) return false;
            const LSTATUS status = known ? RegCloseKey(key) : ERROR_INVALID_HANDLE;
            // A closed handle left in the set would still pass Known and be closed again by the
            // destructor. For a predefined key there is nothing to erase.
            opened.erase(key);
            reply.U32(static_cast<std::uint32_t>(status));
            break;
        }
        case Function::DeleteKey: {
            const OptionalText subKey = TakeText(request);
            if (Refused()) return false;
            reply.U32(static_cast<std::uint32_t>(known ? RegDeleteKeyW(key, subKey.Pointer()) : ERROR_INVALID_HANDLE));
            break;
        }
        case Function::DeleteKeyEx: {
            const OptionalText subKey = TakeText(request);
            const REGSAM view = request.U32();
            const DWORD reserved = request.U32();
            if (Refused()) return false;
            reply.U32(static_cast<std::uint32_t>(known ? RegDeleteKeyExW(key, subKey.Pointer(), view, reserved)
                                                       : ERROR_INVALID_HANDLE));
            break;
        }
        case Function::EnumKey: {
            const DWORD index = request.U32();
            Buffer name{request.Flag()};
            Scalar nameLength = TakeScalar(request);
            Buffer keyClass{request.Flag()};
            Scalar classLength = TakeScalar(request);
            const bool wantsTime = request.Flag();
            if (Refused()) return false;
            // The bound comes before Size and before the call, so the buffer and the capacity told
            // to the host are the same number. A child that names 1,000,000 units gets 143,360.
            nameLength.value = Bounded(nameLength, kMaxNameBuffer);
            classLength.value = Bounded(classLength, kMaxNameBuffer);
            name.Size(std::size_t{nameLength.value} * sizeof(char16_t));
            keyClass.Size(std::size_t{classLength.value} * sizeof(char16_t));
            FILETIME time{};
            const LSTATUS status =
                known ? RegEnumKeyExW(key, index, name.Pointer<char16_t>(), nameLength.Pointer(), nullptr,
                                      keyClass.Pointer<char16_t>(), classLength.Pointer(), wantsTime ? &time : nullptr)
                      : ERROR_INVALID_HANDLE;
            reply.U32(static_cast<std::uint32_t>(status));
            reply.U32(nameLength.value);
            reply.U32(classLength.value);
            reply.U64(TimeValue(time));
            // The returned length leaves out the terminator, hence the added unit: "Run" gives 3,
            // and (3 + 1) * 2 = 8 bytes are sent.
            name.Put(reply, status, (std::size_t{nameLength.value} + 1) * sizeof(char16_t));
            keyClass.Put(reply, status, (std::size_t{classLength.value} + 1) * sizeof(char16_t));
            break;
        }
        case Function::QueryInfoKey: {
            Buffer keyClass{request.Flag()};
            Scalar scalars[8];
            for (Scalar& scalar : scalars) scalar = TakeScalar(request);
            const bool wantsTime = request.Flag();
            if (Refused()) return false;
            // A reference, so that bounding it also changes scalars[0], which is passed to the
            // host and sent back.
            Scalar& classLength = scalars[0];
            classLength.value = Bounded(classLength, kMaxNameBuffer);
            keyClass.Size(std::size_t{classLength.value} * sizeof(char16_t));
            FILETIME time{};
            const LSTATUS status =
                known ? RegQueryInfoKeyW(key, keyClass.Pointer<char16_t>(), scalars[0].Pointer(), nullptr,
                                         scalars[1].Pointer(), scalars[2].Pointer(), scalars[3].Pointer(),
                                         scalars[4].Pointer(), scalars[5].Pointer(), scalars[6].Pointer(),
                                         scalars[7].Pointer(), wantsTime ? &time : nullptr)
                      : ERROR_INVALID_HANDLE;
            reply.U32(static_cast<std::uint32_t>(status));
            for (const Scalar& scalar : scalars) reply.U32(scalar.value);
            reply.U64(TimeValue(time));
            keyClass.Put(reply, status, (std::size_t{classLength.value} + 1) * sizeof(char16_t));
            break;
        }
        case Function::SetValue: {
            const OptionalText valueName = TakeText(request);
            const DWORD reserved = request.U32();
            const DWORD type = request.U32();
            const DWORD size = request.U32();
            const bool hasData = request.Flag();
            std::string data;
            if (hasData) request.Bytes(data, kMaxValueBytes);
            // The host reads size bytes from the pointer, so a block of 4 bytes announced as 8
            // would be read past its end. Without data there is no block to compare, and size goes
            // on as given.
            if (Refused() || (hasData && data.size() != size)) return false;
            const auto* bytes = hasData ? reinterpret_cast<const BYTE*>(data.data()) : nullptr;
            // An empty string's data() is a valid pointer, as the child's was.
            reply.U32(static_cast<std::uint32_t>(
                known ? RegSetValueExW(key, valueName.Pointer(), reserved, type, bytes, size) : ERROR_INVALID_HANDLE));
            break;
        }
        case Function::DeleteValue: {
            const OptionalText valueName = TakeText(request);
            if (Refused()) return false;
            reply.U32(static_cast<std::uint32_t>(known ? RegDeleteValueW(key, valueName.Pointer())
                                                       : ERROR_INVALID_HANDLE));
            break;
        }
        case Function::QueryValue: {
            const OptionalText valueName = TakeText(request);
            Scalar type = TakeScalar(request);
            Buffer data{request.Flag()};
            Scalar size = TakeScalar(request);
            if (Refused()) return false;
            // size.value plays three parts in turn: the bounded capacity, the length the host
            // writes over it, and the byte count for Put.
            size.value = Bounded(size, kMaxDataBuffer);
            data.Size(size.value);
            const LSTATUS status = known ? RegQueryValueExW(key, valueName.Pointer(), nullptr, type.Pointer(),
                                                            data.Pointer<BYTE>(), size.Pointer())
                                         : ERROR_INVALID_HANDLE;
            reply.U32(static_cast<std::uint32_t>(status));
            reply.U32(type.value);
            reply.U32(size.value);
            // The length is in bytes and nothing is added for a terminator. After ERROR_MORE_DATA
            // the block is empty, but the size field above still tells the child how much it
            // needs.
            data.Put(reply, status, size.value);
            break;
        }
        case Function::EnumValue: {
            const DWORD index = request.U32();
            Buffer valueName{request.Flag()};
            Scalar nameLength = TakeScalar(request);
            Scalar type = TakeScalar(request);
            Buffer data{request.Flag()};
            Scalar dataLength = TakeScalar(request);
            if (Refused()) return false;
            nameLength.value = Bounded(nameLength, kMaxNameBuffer);
            dataLength.value = Bounded(dataLength, kMaxDataBuffer);
            valueName.Size(std::size_t{nameLength.value} * sizeof(char16_t));
            data.Size(dataLength.value);
            const LSTATUS status = known ? RegEnumValueW(key, index, valueName.Pointer<char16_t>(),
                                                         nameLength.Pointer(), nullptr, type.Pointer(),
                                                         data.Pointer<BYTE>(), dataLength.Pointer())
                                         : ERROR_INVALID_HANDLE;
            reply.U32(static_cast<std::uint32_t>(status));
            reply.U32(nameLength.value);
            reply.U32(type.value);
            reply.U32(dataLength.value);
            // Name and data count differently: the name "Path" with 12 bytes of data sends (4 + 1)
            // * 2 = 10 bytes here and 12 in the next field.
            valueName.Put(reply, status, (std::size_t{nameLength.value} + 1) * sizeof(char16_t));
            data.Put(reply, status, dataLength.value);
            break;
        }
        default:
            return false;
    }
    // Reached only by a served request; each return of false leaves replyBytes as the caller
    // passed it.
    replyBytes = reply.Payload();
    return true;
}

}  // namespace regscript::containment
