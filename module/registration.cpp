// The registration driver: the substitutions a registration script needs, above all the module's own
// path, and the run of the script resource.
#include "module/registration.h"

#include "module/module_state.h"

void DoubleSingleQuotes(platform::LPCWSTR path, char16_t (&doubled)[kDoubledPathUnits]) {
    int written = 0;
    for (; *path != u'\0'; ++path) {
        const int units = *path == u'\'' ? 2 : 1;
        // Half an apostrophe pair would end the quoted token early, so a pair that does not fit is left out.
        if (written + units > kDoubledPathUnits - 1) break;
        for (int i = 0; i < units; ++i) doubled[written++] = *path;
    }
    doubled[written] = u'\0';
}

platform::HRESULT CModule::QueryModulePath(char16_t (&path)[kModulePathUnits]) const {
    // Without its own handle the query would name the process's file, not this library's.
    if (baseModule.ModuleInstance() == nullptr) return platform::HResultFromWin32(platform::ERROR_MOD_NOT_FOUND);
    const platform::DWORD length = platform::GetModuleFileNameW(baseModule.ModuleInstance(), path, kModulePathUnits);
    if (length == 0) {
        // A failed query must not read as success: the path it leaves behind is not this library's.
        const platform::HRESULT failure = platform::HResultFromLastError();
        return platform::Failed(failure) ? failure : platform::E_FAIL;
    }
    if (length == kModulePathUnits) return platform::HResultFromWin32(platform::ERROR_INSUFFICIENT_BUFFER);
    return platform::S_OK;
}

platform::HRESULT CModule::PrepareRegistrar(CRegObject& registrar, char16_t (&path)[kModulePathUnits]) {
    const platform::HRESULT standard = AddStandardSubstitutions(registrar);
    if (platform::Failed(standard)) return standard;
    const platform::HRESULT located = QueryModulePath(path);
    if (platform::Failed(located)) return located;
    return AddModulePathSubstitutions(registrar, path);
}

platform::HRESULT CModule::RunRegistrationScript(platform::WORD resourceId, bool registerMode) {
    CRegObject registrar;
    char16_t path[kModulePathUnits];
    const platform::HRESULT prepared = PrepareRegistrar(registrar, path);
    if (platform::Failed(prepared)) return prepared;
    return RunRegistrationResource(registrar, path, resourceId, registerMode);
}
