// Registration of a module file from outside it: the module path is given instead of asked of the
// module itself, and the rest is the library's own driver. Kept apart so that the library, which never
// calls it, does not carry it.
#include <string>

#include "module/registration.h"

platform::HRESULT AddRegistrationSubstitutions(IRegistrarBase& registrar, platform::LPCWSTR modulePath) {
    const platform::HRESULT standard = AddAppIdSubstitution(registrar);
    if (platform::Failed(standard)) return standard;
    // A path given from outside meets the limit that the path query sets for the module's own.
    if (std::char_traits<char16_t>::length(modulePath) >= kModulePathUnits) {
        return platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    return AddModulePathSubstitutions(registrar, modulePath);
}

platform::HRESULT RunModuleRegistration(platform::LPCWSTR moduleFile, platform::LPCWSTR modulePath,
                                        platform::WORD resourceId, bool registerMode) {
    CRegObject registrar;
    const platform::HRESULT prepared = AddRegistrationSubstitutions(registrar, modulePath);
    if (platform::Failed(prepared)) return prepared;
    return RunRegistrationResource(registrar, moduleFile, resourceId, registerMode);
}
