// regscript register/unregister of a Windows image: its own export run through the image loader, in
// a contained child process.
#pragma once

#include <memory>
#include <string>

#include "tools/regscript/containment/module_child.h"

namespace regscript {

// Forks the child that calls the image `file`'s DllRegisterServer or DllUnregisterServer (its path
// query answering `modulePath`): it reads and maps the image now, and runs none of its code before the
// parent starts the call (ModuleChild::Run), contained by then. A load the loader refuses, a missing
// export or a call the image ended early (an exception none of its frames takes, abort) is the call's
// outcome, with the line saying so and the HRESULT of the load's error, ERROR_PROC_NOT_FOUND or
// E_UNEXPECTED. Null with `error` when no child can be made.
[[nodiscard]] std::unique_ptr<containment::ModuleChild> ForkImageExport(const std::string& file,
                                                                        const std::u16string& modulePath,
                                                                        bool registerMode, std::string& error);

}  // namespace regscript
