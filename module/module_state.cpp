// The base module, the COM module state and the module object: their locks, lock count, termination
// callbacks and the global interface table.
#include <new>

#include "module/module_state.h"

namespace {

// Any object of this image will do: its address identifies the image that holds it.
constexpr char kImageMarker = 0;

// These two identifiers are the ones the COM library defines for its standard global interface
// table, so they must stay exactly as written.
const platform::CLSID kStdGlobalInterfaceTableClass = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const platform::IID kGlobalInterfaceTableInterface = {
    0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A lock counts as missing only when its creation failed with a last error to show for it.
[[nodiscard]] bool CreateModuleLock(platform::CRITICAL_SECTION& lock) {
    if (platform::InitializeCriticalSectionEx(&lock, 0, 0)) return true;
    return platform::GetLastError() == 0;
}

}  // namespace

platform::HMODULE ThisImage() {
    platform::HMODULE image = nullptr;
    // With the from-address flag the name parameter is read as an address, hence the cast. The
    // unchanged-refcount flag means that no FreeLibrary is owed, and also that the handle does not
    // keep the image loaded.
    const platform::BOOL found = platform::GetModuleHandleExW(
        platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<platform::LPCWSTR>(&kImageMarker), &image);
    return found ? image : nullptr;
}

// ---- CBaseModule ----------------------------------------------------------------------------------

CBaseModule::CBaseModule() : CBaseModule(ThisImage()) {}

// A null `instance` is accepted here; it surfaces later, when the module path query returns
// ERROR_MOD_NOT_FOUND.
CBaseModule::CBaseModule(platform::HMODULE instance) : moduleInstance(instance), resourceInstance(instance) {
    resourceLockCreated = CreateModuleLock(resourceLock);
    if (!resourceLockCreated && platform::IsDebuggerPresent()) {
        platform::OutputDebugStringW(u"ERROR : Unable to initialize critical section in CBaseModule\n");
    }
}

CBaseModule::~CBaseModule() {
    if (resourceLockCreated) platform::DeleteCriticalSection(&resourceLock);
    // The list pointer is still null here, which CoTaskMemFree accepts.
    platform::CoTaskMemFree(resourceInstances);
}

// ---- CComModuleState ------------------------------------------------------------------------------

CComModuleState::CComModuleState(const CBaseModule& base) : moduleInstance(base.ModuleInstance()) {
    // The record size doubles as the "lock exists" flag: left at 0, it turns Terminate into a
    // no-op, so a lock that was never made is never deleted.
    if (CreateModuleLock(lock)) recordSize = sizeof(CComModuleState);
}

void CComModuleState::Terminate() {
    if (recordSize == 0) return;
    for (CObjectEntry* entry = objectTableFirst; entry != objectTableLast; ++entry) {
        if (entry->classObject != nullptr) {
            entry->classObject->Release();
            // Cleared so that the entry no longer points at an object whose reference has been
            // given up.
            entry->classObject = nullptr;
        }
    }
    platform::DeleteCriticalSection(&lock);
    recordSize = 0;
}

// ---- CModule --------------------------------------------------------------------------------------

CModule::CModule(const CBaseModule& base) : baseModule(base) {
    // `base` is kept by reference, so it must outlive this module; the entry-point file declares
    // it first for that reason.
    if (CreateModuleLock(dataLock)) recordSize = sizeof(ModuleRecord);
}

CModule::~CModule() { Terminate(); }

// fetch_add returns the value before the addition, so the 1 is added again for the result: a count
// of 0 gives 1.
platform::LONG CModule::LockModule() { return lockCount.fetch_add(1) + 1; }

platform::LONG CModule::UnlockModule() { return lockCount.fetch_sub(1) - 1; }

platform::LONG CModule::CurrentLockCount() const { return lockCount.load(); }

platform::HRESULT CModule::GetInterfaceTable(platform::IUnknown** table) {
    if (table == nullptr) return platform::E_POINTER;
    *table = nullptr;
    if (interfaceTable.load() == nullptr) {
        const platform::HRESULT created = CreateInterfaceTable();
        if (platform::Failed(created)) return created;
    }
    // Read again instead of taking the pointer from the creation: when two threads race, the
    // loser's table is already released and only the stored one is valid.
    platform::IUnknown* kept = interfaceTable.load();
    // The module keeps its own reference until Terminate; this one belongs to the caller, who must
    // release it.
    kept->AddRef();
    *table = kept;
    return platform::S_OK;
}

platform::HRESULT CModule::CreateInterfaceTable() {
    void* created = nullptr;
    const platform::HRESULT result =
        platform::CoCreateInstance(kStdGlobalInterfaceTableClass, nullptr, platform::CLSCTX_INPROC_SERVER,
                                   kGlobalInterfaceTableInterface, &created);
    if (platform::Failed(result)) return result;
    // Two first uses may race; the table kept is the first one stored, the other is let go.
    platform::IUnknown* expected = nullptr;
    auto* table = static_cast<platform::IUnknown*>(created);
    if (!interfaceTable.compare_exchange_strong(expected, table)) table->Release();
    return platform::S_OK;
}

platform::HRESULT CModule::AddStandardSubstitutions(IRegistrarBase& registrar) { return AddAppIdSubstitution(registrar); }

platform::HRESULT CModule::AddTermCallback(TermCallback callback, void* argument) {
    if (recordSize == 0) return platform::E_FAIL;
    // Allocated before the lock is taken, so the out-of-memory return has nothing to unlock.
    auto* node = new (std::nothrow) TermCallbackNode{callback, argument, nullptr};
    if (node == nullptr) return platform::E_OUTOFMEMORY;
    platform::EnterCriticalSection(&dataLock);
    // `tail` points at the link to fill, not at a node: the list head when the list is empty, or
    // the `next` of B when it holds A and B. Both cases end in the same store.
    TermCallbackNode** tail = &termCallbacks;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    platform::LeaveCriticalSection(&dataLock);
    return platform::S_OK;
}

void CModule::Terminate() {
    if (recordSize == 0) return;
    while (termCallbacks != nullptr) {
        TermCallbackNode* node = termCallbacks;
        // Unlinked before the call, and the head is read anew each round, so a callback that adds
        // another one during termination gets it run in this same loop.
        termCallbacks = node->next;
        node->callback(node->argument);
        delete node;
    }
    // Released after the callbacks, which may still ask for the table. The exchange empties the
    // slot, so the module's reference is dropped once.
    if (platform::IUnknown* table = interfaceTable.exchange(nullptr); table != nullptr) table->Release();
    platform::DeleteCriticalSection(&dataLock);
    // From here on AddTermCallback returns E_FAIL, and the destructor's own Terminate call returns
    // at once after an explicit one.
    recordSize = 0;
}
