// Names of HRESULTs and Win32 codes, the closing result line and the exit status it implies.
#include "tools/regscript/results.h"

#include <cstdint>
#include <cstdio>

#include "platform/host/hex_text.h"

#include "stores/text_files.h"

namespace regscript {
namespace {

using namespace platform;

// The mask covers the upper 16 bits, so the failure bit and the facility are tested together and
// the lower 16 bits are left as the Win32 code.
constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000u;
constexpr std::uint32_t kWin32Facility = 0x80070000u;

}  // namespace

std::string HResultName(HRESULT hr) {
    const auto value = static_cast<std::uint32_t>(hr);
    if (const NamedCode* named = FindCode(kHResultNames, value)) return named->name;
    if ((value & kWin32FacilityMask) == kWin32Facility) {
        const std::uint32_t code = value & 0xFFFFu;
        if (const NamedCode* named = FindCode(kWin32ErrorNames, code)) return named->name;
        return "HRESULT_FROM_WIN32(" + std::to_string(code) + ")";
    }
    return "UNKNOWN";
}

std::string Win32CodeName(LSTATUS code) {
    const auto value = static_cast<std::uint32_t>(code);
    if (const NamedCode* named = FindCode(kWin32ErrorNames, value)) return named->name;
    return std::to_string(value);
}

std::string DescribeHResult(HRESULT hr) {
    return host::HexCode(static_cast<std::uint32_t>(hr)) + " " + HResultName(hr);
}

// The status depends on failure alone, so S_FALSE exits with 0 just as S_OK does, though the
// printed line tells them apart.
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

// `hr` may well be a success code here. It is printed first as the run's own outcome, and
// FailUsage then closes with E_FAIL, so the last result line agrees with the failing exit status.
int FailAfterRun(HRESULT hr, const std::string& message) {
    std::fprintf(stderr, "regscript: the run gave %s, but its registry was not kept:\n", DescribeHResult(hr).c_str());
    return FailUsage(message, E_FAIL);
}

}  // namespace regscript
