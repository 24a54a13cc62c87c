// The registration driver: the substitutions a registration script needs, above all the module's own
// path, and the run of the script resource. The library's exports, and anything that registers a
// module file from outside it, go through these.
#pragma once

#include "engine/registrar/registrar.h"
#include "platform/win_api.h"

// Units of the module path buffer; a path that fills it was cut.
inline constexpr platform::DWORD kModulePathUnits = 260;
// Units of the path with every apostrophe doubled; a path of kModulePathUnits - 1 units always fits.
inline constexpr int kDoubledPathUnits = 520;
// The integer name and the type of the registration script resource.
inline constexpr platform::WORD kRegistrationScriptId = 101;
inline constexpr platform::LPCWSTR kRegistrationScriptType = u"REGISTRY";

// Copies `path` into `doubled`, writing every apostrophe twice, so that the text reads back as `path`
// inside a quoted script token. Copies at most kDoubledPathUnits - 1 units and never half a pair;
// the result is always NUL-terminated.
void DoubleSingleQuotes(platform::LPCWSTR path, char16_t (&doubled)[kDoubledPathUnits]);

// The steps below are defined here so that the library's own driver compiles as if written out in it.

// Adds "APPID" -> "", the standard substitution; returns the result of that addition.
[[nodiscard]] inline platform::HRESULT AddAppIdSubstitution(IRegistrarBase& registrar) {
    return registrar.AddSubstitution(u"APPID", u"");
}

// Adds "Module" and then "Module_Raw" -> `modulePath` with every apostrophe doubled. E_OUTOFMEMORY
// when a pair cannot be stored (after a failed "Module" the second pair is not tried).
[[nodiscard]] inline platform::HRESULT AddModulePathSubstitutions(IRegistrarBase& registrar,
                                                                  platform::LPCWSTR modulePath) {
    // The script quotes the path, and a quoted token reads each doubled apostrophe back as one.
    char16_t doubled[kDoubledPathUnits];
    DoubleSingleQuotes(modulePath, doubled);
    if (platform::Failed(registrar.AddSubstitution(u"Module", doubled))) return platform::E_OUTOFMEMORY;
    if (platform::Failed(registrar.AddSubstitution(u"Module_Raw", doubled))) return platform::E_OUTOFMEMORY;
    return platform::S_OK;
}

// The three substitutions of a registration, in order: "APPID", "Module", "Module_Raw". 0x8007007A,
// after "APPID", for a path of kModulePathUnits units or more, as the path query gives for one.
[[nodiscard]] platform::HRESULT AddRegistrationSubstitutions(IRegistrarBase& registrar, platform::LPCWSTR modulePath);

// Runs the registration script resource `resourceId` of `moduleFile` with `registrar`'s substitutions.
[[nodiscard]] inline platform::HRESULT RunRegistrationResource(CRegObject& registrar, platform::LPCWSTR moduleFile,
                                                               platform::WORD resourceId, bool registerMode) {
    return registrar.RunScriptFromResource(moduleFile, platform::MAKEINTRESOURCEW(resourceId), kRegistrationScriptType,
                                           registerMode);
}

// One registration as the library's exports make it, of the module file `moduleFile` for a module at
// `modulePath`: the three substitutions, then the script resource `resourceId` of the file.
[[nodiscard]] platform::HRESULT RunModuleRegistration(platform::LPCWSTR moduleFile, platform::LPCWSTR modulePath,
                                                      platform::WORD resourceId, bool registerMode);
