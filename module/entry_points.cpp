// The library's three process-wide objects, its entry point and its two exports.
#include "module/module_state.h"
#include "platform/win_api.h"

namespace {

// Built in this order when the library is loaded and destroyed in reverse when it is unloaded.
CBaseModule baseModule;
CComModuleState comModule(baseModule);
CTovanEventLogMessagesModule moduleObject(baseModule);

}  // namespace

// The objects above are built by the start-up code before the first call, so there is nothing to do.
extern "C" platform::BOOL DllMain(platform::HINSTANCE /*instance*/, platform::DWORD /*reason*/, void* /*reserved*/) {
    return platform::TRUE;
}

// Registers the event source from the library's own script resource.
extern "C" platform::HRESULT DllRegisterServer() {
    return moduleObject.RunRegistrationScript(CTovanEventLogMessagesModule::kRegistrationScriptId, true);
}

// Removes the event source with the library's own script resource.
extern "C" platform::HRESULT DllUnregisterServer() {
    return moduleObject.RunRegistrationScript(CTovanEventLogMessagesModule::kRegistrationScriptId, false);
}
