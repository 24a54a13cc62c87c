// regscript register/unregister of a Windows image: its own export run through the image loader.
#pragma once

#include <string>

#include "platform/win_api.h"

namespace regscript {

// Loads the image `file` (its path query answering `modulePath`), calls its DllRegisterServer or
// DllUnregisterServer and unloads it; returns the export's HRESULT. A load the loader refuses, a
// missing export or a call the image ended early (an exception none of its frames takes, abort) is
// reported in one line on standard error and gives the HRESULT of the load's error,
// ERROR_PROC_NOT_FOUND or E_UNEXPECTED.
// With `trace`, the image's debug output goes to standard error.
[[nodiscard]] platform::HRESULT RunImageExport(const std::string& file, const std::u16string& modulePath,
                                               bool registerMode, bool trace);

}  // namespace regscript
