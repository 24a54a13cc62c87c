// CRegObject: the inert IUnknown operations, the substitutions, and running a script text.
#include "engine/registrar/registrar.h"

#include "engine/runner/script_runner.h"

// Stores name and value pairs in a table the object owns, then expands and runs script texts
// through a runner built on this object, so pairs must be added before the run that needs them.
CRegObject::~CRegObject() { substitutions.Clear(); }

platform::HRESULT CRegObject::QueryInterface(const platform::IID&, void**) { return platform::E_NOTIMPL; }

platform::ULONG CRegObject::AddRef() { return 1; }

// Destroys nothing at 0: no count is kept, and the owner ends the object's life.
platform::ULONG CRegObject::Release() { return 0; }

// Null must stop here, since the table's Add measures both strings unchecked; empty strings pass.
platform::HRESULT CRegObject::AddSubstitution(platform::LPCWSTR name, platform::LPCWSTR value) {
    if (name == nullptr || value == nullptr) return platform::E_INVALIDARG;
    return substitutions.Add(name, value);
}

platform::HRESULT CRegObject::ClearSubstitutions() {
    substitutions.Clear();
    return platform::S_OK;
}

// The expanded text is freed whether or not the run succeeds, and before `runner` is destroyed, so
// the runner's destructor must not touch it.
platform::HRESULT CRegObject::RunScriptText(platform::LPCWSTR text, bool registerMode) {
    CRegScriptRunner runner(this);
    char16_t* expanded = nullptr;
    const platform::HRESULT expansion = runner.ExpandScript(text, &expanded);
    if (platform::Failed(expansion)) return expansion;
    const platform::HRESULT result = runner.RunScript(expanded, registerMode);
    platform::CoTaskMemFree(expanded);
    return result;
}
