// regscript register/unregister of a host library: its constructors, export and destructors run in a
// contained child process.
#pragma once

#include <memory>
#include <string>

#include "tools/regscript/containment/module_child.h"

namespace regscript {

// Forks the child that loads the host library `file` (constructors), calls its DllRegisterServer or
// DllUnregisterServer and unloads it (destructors), none of it before the parent starts the call. The
// loading may open only the library and what it links from the system's library folders, for reading;
// the export runs under the full filter. A library that cannot be loaded gives the result a load of it
// would (ERROR_MOD_NOT_FOUND for a library it links that is not found, else ERROR_BAD_EXE_FORMAT), a
// missing export ERROR_PROC_NOT_FOUND, each with the line saying why. Null with `error` when no child
// can be made.
[[nodiscard]] std::unique_ptr<containment::ModuleChild> ForkLibraryExport(const std::string& file, bool registerMode,
                                                                          std::string& error);

}  // namespace regscript
