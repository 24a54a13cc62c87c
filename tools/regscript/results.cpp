// Names of HRESULTs and Win32 codes, the closing result line and the exit status it implies.
#include "tools/regscript/results.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "stores/text_files.h"

namespace regscript {
namespace {

using namespace platform;

struct NamedHResult {
    std::uint32_t value;
    const char* name;
};

constexpr NamedHResult kHResultNames[] = {
    {0x00000000u, "S_OK"},
    {0x00000001u, "S_FALSE"},
    {0x80004001u, "E_NOTIMPL"},
    {0x80004003u, "E_POINTER"},
    {0x80004005u, "E_FAIL"},
    {0x8000FFFFu, "E_UNEXPECTED"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x80070006u, "E_HANDLE"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x80020005u, "DISP_E_TYPEMISMATCH"},
    {0x80020009u, "DISP_E_EXCEPTION"},
    {0x8002000Au, "DISP_E_OVERFLOW"},
    {0x80040154u, "REGDB_E_CLASSNOTREG"},
};

struct NamedCode {
    std::uint32_t value;
    const char* name;
};

constexpr NamedCode kWin32Names[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
    {ERROR_INVALID_DATA, "ERROR_INVALID_DATA"},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
    {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND"},
    {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME"},
    {ERROR_BAD_EXE_FORMAT, "ERROR_BAD_EXE_FORMAT"},
    {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
    {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"},
    {ERROR_MR_MID_NOT_FOUND, "ERROR_MR_MID_NOT_FOUND"},
    {ERROR_KEY_DELETED, "ERROR_KEY_DELETED"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "ERROR_RESOURCE_DATA_NOT_FOUND"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR_RESOURCE_TYPE_NOT_FOUND"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "ERROR_RESOURCE_NAME_NOT_FOUND"},
};

constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000u;
constexpr std::uint32_t kWin32Facility = 0x80070000u;

}  // namespace

std::string HResultName(HRESULT hr) {
    const auto value = static_cast<std::uint32_t>(hr);
    for (const auto& entry : kHResultNames) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    if ((value & kWin32FacilityMask) == kWin32Facility) {
        const std::uint32_t code = value & 0xFFFFu;
        for (const auto& entry : kWin32Names) {
            if (entry.value == code) {
                return entry.name;
            }
        }
        return "HRESULT_FROM_WIN32(" + std::to_string(code) + ")";
    }
    return "UNKNOWN";
}

std::string Win32CodeName(LSTATUS code) {
    const auto value = static_cast<std::uint32_t>(code);
    for (const auto& entry : kWin32Names) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return std::to_string(value);
}

std::string DescribeHResult(HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
    return std::string(hex) + " " + HResultName(hr);
}

int FinishWith(HRESULT hr) {
    std::fprintf(stderr, "regscript: %s\n", DescribeHResult(hr).c_str());
    std::fflush(stderr);
    return Failed(hr) ? kExitFailed : kExitSuccess;
}

int FailUsage(const std::string& message, HRESULT hr) {
    // A name the message holds as it was given is shown escaped here all the same: the line stays one
    // line (names already shown so pass unchanged).
    std::fprintf(stderr, "regscript: %s\n", ShownText(message).c_str());
    std::fprintf(stderr, "regscript: %s\n", DescribeHResult(hr).c_str());
    std::fflush(stderr);
    return kExitUsage;
}

int FailAfterRun(HRESULT hr, const std::string& message) {
    std::fprintf(stderr, "regscript: the run gave %s, but its registry was not kept:\n", DescribeHResult(hr).c_str());
    return FailUsage(message, E_FAIL);
}

}  // namespace regscript
