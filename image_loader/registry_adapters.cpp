// ADVAPI32.dll: the registry functions, straight onto the host registry once what they write is checked.
#include <array>

#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

namespace image_loader::detail {
namespace {

using namespace platform;

// Open keys are recorded with the image that holds them, so that unloading it closes what it kept.
IMAGE_API LSTATUS OpenKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    if (result != nullptr) CheckImageWritable(result, sizeof *result);
    const LSTATUS status = Bridged<&RegOpenKeyExW>::Call(key, subKey, options, access, result);
    if (status == ERROR_SUCCESS && result != nullptr) Hold(Held::Key, *result);
    return status;
}

IMAGE_API LSTATUS CreateKey(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                            const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
    if (result != nullptr) CheckImageWritable(result, sizeof *result);
    if (disposition != nullptr) CheckImageWritable(disposition, sizeof *disposition);
    const LSTATUS status = Bridged<&RegCreateKeyExW>::Call(key, subKey, reserved, keyClass, options, access, security,
                                                           result, disposition);
    if (status == ERROR_SUCCESS && result != nullptr) Hold(Held::Key, *result);
    return status;
}

// What the query and enumeration functions write is checked first, as the image's memory: each count
// it reads and writes, each buffer for as many units as its count claims, each output.
void CheckCount(DWORD* count) {
    if (count == nullptr) return;
    CheckReadable(count, sizeof *count);
    CheckImageWritable(count, sizeof *count);
}

template <typename Output>
void CheckOutput(Output* output) {
    if (output != nullptr) CheckImageWritable(output, sizeof *output);
}

void CheckBuffer(void* buffer, DWORD* count, std::size_t unitBytes) {
    CheckCount(count);
    if (buffer != nullptr && count != nullptr) CheckImageWritable(buffer, std::size_t{*count} * unitBytes);
}

IMAGE_API LSTATUS QueryValue(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    CheckOutput(type);
    CheckBuffer(data, size, 1);
    return Bridged<&RegQueryValueExW>::Call(key, valueName, reserved, type, data, size);
}

IMAGE_API LSTATUS EnumerateKey(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                               DWORD* classLength, FILETIME* lastWriteTime) {
    CheckBuffer(name, nameLength, sizeof(char16_t));
    CheckBuffer(keyClass, classLength, sizeof(char16_t));
    CheckOutput(lastWriteTime);
    return Bridged<&RegEnumKeyExW>::Call(key, index, name, nameLength, reserved, keyClass, classLength, lastWriteTime);
}

IMAGE_API LSTATUS EnumerateValue(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved,
                                 DWORD* type, BYTE* data, DWORD* dataLength) {
    CheckBuffer(valueName, valueNameLength, sizeof(char16_t));
    CheckOutput(type);
    CheckBuffer(data, dataLength, 1);
    return Bridged<&RegEnumValueW>::Call(key, index, valueName, valueNameLength, reserved, type, data, dataLength);
}

IMAGE_API LSTATUS QueryInfo(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                            DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                            DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime) {
    CheckBuffer(keyClass, classLength, sizeof(char16_t));
    for (DWORD* output : {subKeys, maxSubKeyLength, maxClassLength, values, maxValueNameLength, maxValueLength,
                          securityDescriptorLength}) {
        CheckOutput(output);
    }
    CheckOutput(lastWriteTime);
    return Bridged<&RegQueryInfoKeyW>::Call(key, keyClass, classLength, reserved, subKeys, maxSubKeyLength,
                                            maxClassLength, values, maxValueNameLength, maxValueLength,
                                            securityDescriptorLength, lastWriteTime);
}

// A failed close still releases the handle.
IMAGE_API LSTATUS CloseKey(HKEY key) {
    Drop(Held::Key, key);
    return Bridged<&RegCloseKey>::Call(key);
}

}  // namespace

std::span<const Adapter> RegistryAdapters() {
    static const std::array kAdapters{
        Own("RegCloseKey", &CloseKey),
        Own("RegCreateKeyExW", &CreateKey),
        Bridge<&RegDeleteKeyExW>("RegDeleteKeyExW"),
        Bridge<&RegDeleteKeyW>("RegDeleteKeyW"),
        Bridge<&RegDeleteValueW>("RegDeleteValueW"),
        Own("RegEnumKeyExW", &EnumerateKey),
        Own("RegEnumValueW", &EnumerateValue),
        Own("RegOpenKeyExW", &OpenKey),
        Own("RegQueryInfoKeyW", &QueryInfo),
        Own("RegQueryValueExW", &QueryValue),
        Bridge<&RegSetValueExW>("RegSetValueExW"),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
