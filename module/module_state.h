// The process-wide module state: the base module, the COM module state, and the class tree of the module
// object that registers and unregisters the event source.
#pragma once

#include <atomic>

#include "engine/registrar/registrar.h"
#include "module/registration.h"
#include "platform/win_api.h"

// The handle of the image that holds this code: the library itself, never the process that loaded it.
// Null only when the platform cannot say.
[[nodiscard]] platform::HMODULE ThisImage();

// The library's own image and its resource lock; the list of further resource images stays empty.
class CBaseModule {
public:
    // For this image (ThisImage()).
    CBaseModule();
    explicit CBaseModule(platform::HMODULE instance);
    CBaseModule(const CBaseModule&) = delete;
    CBaseModule& operator=(const CBaseModule&) = delete;
    ~CBaseModule();

    [[nodiscard]] platform::HMODULE ModuleInstance() const { return moduleInstance; }
    [[nodiscard]] platform::HMODULE ResourceInstance() const { return resourceInstance; }
    [[nodiscard]] bool ResourceLockCreated() const { return resourceLockCreated; }

private:
    platform::HMODULE moduleInstance;
    platform::HMODULE resourceInstance;
    platform::CRITICAL_SECTION resourceLock;
    bool resourceLockCreated = false;
    platform::HMODULE* resourceInstances = nullptr;  // further resource images: none in this library
};

// One class object of the COM module's object table.
struct CObjectEntry {
    platform::IUnknown* classObject;
};

// The COM module state: its record size is set once its lock exists; the object table is empty.
class CComModuleState {
public:
    explicit CComModuleState(const CBaseModule& base);
    CComModuleState(const CComModuleState&) = delete;
    CComModuleState& operator=(const CComModuleState&) = delete;
    ~CComModuleState() { Terminate(); }

    // Releases the table's class objects and deletes the lock; does nothing when the lock was never made.
    void Terminate();

    [[nodiscard]] platform::UINT RecordSize() const { return recordSize; }
    [[nodiscard]] platform::HMODULE ModuleInstance() const { return moduleInstance; }

private:
    platform::UINT recordSize = 0;
    platform::HMODULE moduleInstance;
    CObjectEntry* objectTableFirst = nullptr;
    CObjectEntry* objectTableLast = nullptr;
    platform::CRITICAL_SECTION lock;
};

// A function run once when the module terminates, with its argument.
using TermCallback = void (*)(void* argument);

struct TermCallbackNode {
    TermCallback callback;
    void* argument;
    TermCallbackNode* next;
};

// The module's data record.
struct ModuleRecord {
    platform::UINT recordSize = 0;                  // sizeof(ModuleRecord) once dataLock exists, else 0
    std::atomic<platform::LONG> lockCount{0};
    TermCallbackNode* termCallbacks = nullptr;      // run in list order at termination
    platform::CRITICAL_SECTION dataLock;
};

// The module: lock count, termination callbacks, the process's global interface table, and the
// registration driver that runs the library's own script resource.
class CModule : public ModuleRecord {
public:
    explicit CModule(const CBaseModule& base);
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;
    // Terminates the module.
    virtual ~CModule();

    // Atomically adds 1 to the lock count and returns the new count.
    virtual platform::LONG LockModule();
    // Atomically subtracts 1 from the lock count and returns the new count.
    virtual platform::LONG UnlockModule();
    virtual platform::LONG CurrentLockCount() const;
    // The process's global interface table, created on first use and handed out with a reference
    // added. E_POINTER for a null `table`; a creation failure is returned unchanged.
    [[nodiscard]] virtual platform::HRESULT GetInterfaceTable(platform::IUnknown** table);
    // Adds "APPID" -> "" to `registrar`; returns the result of that addition.
    [[nodiscard]] virtual platform::HRESULT AddStandardSubstitutions(IRegistrarBase& registrar);

    // Appends a callback to run at termination. E_FAIL when the module was never initialized,
    // E_OUTOFMEMORY when the entry cannot be stored.
    [[nodiscard]] platform::HRESULT AddTermCallback(TermCallback callback, void* argument);
    // Runs the termination callbacks in list order, releases the interface table and deletes the lock;
    // only the first call on an initialized module does anything.
    void Terminate();

    // Fills `registrar` with the substitutions of a registration script ("APPID", "Module", "Module_Raw"
    // in that order) and leaves this image's path in `path`.
    [[nodiscard]] platform::HRESULT PrepareRegistrar(CRegObject& registrar, char16_t (&path)[kModulePathUnits]);
    // Runs the script resource "REGISTRY" `resourceId` of this image in register or unregister mode.
    [[nodiscard]] platform::HRESULT RunRegistrationScript(platform::WORD resourceId, bool registerMode);

private:
    [[nodiscard]] platform::HRESULT QueryModulePath(char16_t (&path)[kModulePathUnits]) const;
    [[nodiscard]] platform::HRESULT CreateInterfaceTable();

    std::atomic<platform::IUnknown*> interfaceTable{nullptr};
    const CBaseModule& baseModule;
};

template <typename T>
class CModuleT : public CModule {
public:
    explicit CModuleT(const CBaseModule& base) : CModule(base) {}
};

// Compile-time configuration check of a DLL module: no data, no virtual operations.
template <int Version, typename T>
class CValidateModuleConfiguration {};

template <typename T>
class CDllModuleT : public CModuleT<T>, private CValidateModuleConfiguration<1, T> {
public:
    explicit CDllModuleT(const CBaseModule& base) : CModuleT<T>(base) {}
};

class CTovanEventLogMessagesModule final : public CDllModuleT<CTovanEventLogMessagesModule> {
public:
    // The integer name of the registration script resource.
    static constexpr platform::WORD kRegistrationScriptId = ::kRegistrationScriptId;

    explicit CTovanEventLogMessagesModule(const CBaseModule& base) : CDllModuleT(base) {}
};
