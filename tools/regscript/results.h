// Names of HRESULTs and Win32 codes, the closing result line and the exit status it implies.
#pragma once

#include <string>

#include "platform/win_api.h"

namespace regscript {

// Exit statuses: 0 for S_OK (and other success codes), 1 for a failed HRESULT, 2 for a usage or file error.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The symbolic name of an HRESULT: "S_OK", "DISP_E_EXCEPTION", the Win32 code's name for a code the
// platform returns ("ERROR_MR_MID_NOT_FOUND"), "HRESULT_FROM_WIN32(N)" for another Win32 code, or "UNKNOWN".
std::string HResultName(platform::HRESULT hr);
// The symbolic name of a Win32 code: "ERROR_SUCCESS", "ERROR_ACCESS_DENIED", ... or its decimal value.
std::string Win32CodeName(platform::LSTATUS code);
// "0xHHHHHHHH NAME".
std::string DescribeHResult(platform::HRESULT hr);

// Prints "regscript: 0xHHHHHHHH NAME" to standard error and returns the exit status for `hr`.
int FinishWith(platform::HRESULT hr);
// A usage or file error, which ends the command before any script or module runs: prints
// "regscript: MESSAGE" (control characters escaped as ShownText escapes them), then the result line of `hr` (E_INVALIDARG: an option, or the script, module or
// registry file named, cannot be used), and returns the usage/file error status.
int FailUsage(const std::string& message, platform::HRESULT hr = platform::E_INVALIDARG);
// For a run whose outcome could not be kept (its registry file not written): prints the run's result,
// then "regscript: MESSAGE", and the result line of E_FAIL; returns the usage/file error status.
int FailAfterRun(platform::HRESULT hr, const std::string& message);

}  // namespace regscript
