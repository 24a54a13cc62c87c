// The registrar: the engine's front door, holding the substitutions that a script's %NAME% placeholders
// are filled from, and running script texts and script resources.
#pragma once

#include "platform/win_api.h"

// The registrar's interface. The IUnknown operations are inert: a registrar is an ordinary owned object.
struct IRegistrarBase : platform::IUnknown {
    virtual platform::HRESULT AddSubstitution(platform::LPCWSTR name, platform::LPCWSTR value) = 0;
    virtual platform::HRESULT ClearSubstitutions() = 0;
    virtual ~IRegistrarBase() = default;
};

// Ordered (name, value) pairs; duplicates allowed, the first match wins, names compare without case.
class CSubstitutionTable {
public:
    CSubstitutionTable() = default;
    CSubstitutionTable(const CSubstitutionTable&) = delete;
    CSubstitutionTable& operator=(const CSubstitutionTable&) = delete;
    ~CSubstitutionTable() { Clear(); }

    // S_OK, or E_OUTOFMEMORY with the table unchanged.
    [[nodiscard]] platform::HRESULT Add(platform::LPCWSTR name, platform::LPCWSTR value);
    void Clear();
    // The value of the first pair named `name`, or null.
    [[nodiscard]] platform::LPCWSTR Find(platform::LPCWSTR name) const;
    [[nodiscard]] int Count() const { return count; }
    [[nodiscard]] platform::LPCWSTR NameAt(int index) const { return names[index]; }
    [[nodiscard]] platform::LPCWSTR ValueAt(int index) const { return values[index]; }

private:
    char16_t** names = nullptr;
    char16_t** values = nullptr;
    int count = 0;
};

class CRegObject final : public IRegistrarBase {
public:
    CRegObject() = default;
    ~CRegObject() override;

    platform::HRESULT QueryInterface(const platform::IID& iid, void** object) override;
    platform::ULONG AddRef() override;
    platform::ULONG Release() override;
    // E_INVALIDARG for a null argument, E_OUTOFMEMORY when the pair cannot be stored, else S_OK.
    platform::HRESULT AddSubstitution(platform::LPCWSTR name, platform::LPCWSTR value) override;
    platform::HRESULT ClearSubstitutions() override;

    // Expands `text` and runs it; nothing runs when expansion fails.
    [[nodiscard]] platform::HRESULT RunScriptText(platform::LPCWSTR text, bool registerMode);
    // Loads `moduleFile` as data, converts its resource (`resourceName`, `resourceType`) from the
    // thread's ANSI code page and runs it with RunScriptText.
    [[nodiscard]] platform::HRESULT RunScriptFromResource(platform::LPCWSTR moduleFile, platform::LPCWSTR resourceName,
                                                          platform::LPCWSTR resourceType, bool registerMode);

    [[nodiscard]] const CSubstitutionTable& Substitutions() const { return substitutions; }

private:
    CSubstitutionTable substitutions;
};
