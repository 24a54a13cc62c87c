// Tests of CRegKeyHandle: ownership and moves, opening, borrowing, deleting, tree deletes, KeyHasSubkeys.
#include "engine/runner/key_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/runner/key_delete_entry.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using namespace platform;
using engine_test::ExpectRegistry;
using engine_test::LoadRegistry;

namespace {

constexpr LSTATUS kSuccess = ERROR_SUCCESS;
constexpr LSTATUS kNotFound = ERROR_FILE_NOT_FOUND;

// A key that exists: writing a value through the handle shows that it is open and writable.
bool CanWrite(HKEY key) {
    const DWORD one = 1;
    return RegSetValueExW(key, u"probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4) == kSuccess;
}

TEST(KeyHandle, MovesTransferOwnership) {
    LoadRegistry("[HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\B]\n");
    {
        CRegKeyHandle a;
        ASSERT_EQ(a.OpenChild(HKEY_CURRENT_USER, u"A", KEY_READ | KEY_WRITE | KEY_WOW64_64KEY), kSuccess);
        const HKEY held = a.Handle();

        CRegKeyHandle moved(std::move(a));
        EXPECT_EQ(moved.Handle(), held);
        EXPECT_EQ(moved.ViewFlags(), KEY_WOW64_64KEY);
        EXPECT_EQ(a.Handle(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(a.ViewFlags(), 0u);
        EXPECT_EQ(host::OpenHandleCount(), 1u);

        CRegKeyHandle b;
        ASSERT_EQ(b.OpenChild(HKEY_CURRENT_USER, u"B", KEY_READ), kSuccess);
        EXPECT_EQ(host::OpenHandleCount(), 2u);
        b = std::move(moved);  // closes B's handle, takes A's
        EXPECT_EQ(host::OpenHandleCount(), 1u);
        EXPECT_EQ(b.Handle(), held);
        EXPECT_TRUE(CanWrite(b.Handle()));

        CRegKeyHandle borrowedRoot;
        borrowedRoot.Borrow(HKEY_CURRENT_USER);
        CRegKeyHandle takesBorrow(std::move(borrowedRoot));
        EXPECT_TRUE(takesBorrow.IsBorrowed());
        EXPECT_FALSE(borrowedRoot.IsBorrowed());  // NOLINT(bugprone-use-after-move)
        b = std::move(takesBorrow);  // A's handle closed; the root is borrowed, never closed
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        EXPECT_EQ(b.Handle(), HKEY_CURRENT_USER);
    }
    EXPECT_TRUE(CanWrite(HKEY_CURRENT_USER)) << "a borrowed root is never closed";
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST(KeyHandle, OpenCloseAndBorrow) {
    LoadRegistry("[HKEY_CURRENT_USER\\A]\n");
    CRegKeyHandle first;
    ASSERT_EQ(first.OpenChild(HKEY_CURRENT_USER, u"A", KEY_READ | KEY_WRITE | KEY_WOW64_32KEY), kSuccess);
    const HKEY held = first.Handle();

    // A failed open changes nothing: the key stays held and open, its view flags kept.
    EXPECT_EQ(first.OpenChild(HKEY_CURRENT_USER, u"Missing", KEY_READ), kNotFound);
    EXPECT_EQ(first.Handle(), held);
    EXPECT_EQ(first.ViewFlags(), KEY_WOW64_32KEY);
    EXPECT_TRUE(CanWrite(first.Handle()));

    // A null name opens an independent second handle to the same key.
    CRegKeyHandle second;
    ASSERT_EQ(second.OpenChild(first.Handle(), nullptr, KEY_WRITE), kSuccess);
    EXPECT_NE(second.Handle(), first.Handle());
    EXPECT_EQ(second.ViewFlags(), 0u);
    EXPECT_EQ(second.CloseKey(), kSuccess);
    EXPECT_TRUE(CanWrite(first.Handle()));

    EXPECT_EQ(first.CloseKey(), kSuccess);
    EXPECT_EQ(first.Handle(), nullptr);
    EXPECT_EQ(first.ViewFlags(), 0u);
    EXPECT_EQ(first.CloseKey(), kSuccess) << "nothing left to close";

    // Borrowed handles are dropped, never closed, by Unborrow, CloseKey and destruction alike.
    CRegKeyHandle owner;
    ASSERT_EQ(owner.OpenChild(HKEY_CURRENT_USER, u"A", KEY_READ | KEY_WRITE), kSuccess);
    {
        CRegKeyHandle borrower;
        borrower.Borrow(owner.Handle());
        borrower.Unborrow();
        EXPECT_EQ(borrower.Handle(), nullptr);
        borrower.Borrow(owner.Handle());
        EXPECT_EQ(borrower.CloseKey(), kSuccess);
        borrower.Borrow(owner.Handle());
    }
    EXPECT_TRUE(CanWrite(owner.Handle()));
    EXPECT_EQ(host::OpenHandleCount(), 1u);

    // Adopting a created key replaces (and closes) the held one; view flags are 0 after a create.
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"New", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                              nullptr, &created, nullptr),
              kSuccess);
    EXPECT_EQ(owner.Adopt(created), kSuccess);
    EXPECT_EQ(owner.Handle(), created);
    EXPECT_EQ(owner.ViewFlags(), 0u);
    EXPECT_EQ(host::OpenHandleCount(), 1u);
    EXPECT_EQ(owner.CloseKey(), kSuccess);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST(KeyHandle, DeleteChildTreeAndSubkeys) {
    const std::string tree =
        "[HKEY_CURRENT_USER\\Keep]\n"
        "[HKEY_CURRENT_USER\\T]\n\"v\"=\"1\"\n"
        "[HKEY_CURRENT_USER\\T\\A]\n[HKEY_CURRENT_USER\\T\\A\\A1]\n[HKEY_CURRENT_USER\\T\\A\\A1\\A2]\n"
        "[HKEY_CURRENT_USER\\T\\B]\n\"w\"=dword:00000002\n[HKEY_CURRENT_USER\\T\\C]\n";
    LoadRegistry(tree);
    CRegKeyHandle root;
    root.Borrow(HKEY_CURRENT_USER);
    EXPECT_TRUE(KeyHasSubkeys(HKEY_CURRENT_USER));
    EXPECT_FALSE(KeyHasSubkeys(nullptr)) << "a failed query reads as no subkeys";

    EXPECT_EQ(root.DeleteChildTree(u"Missing"), kNotFound);
    EXPECT_EQ(root.DeleteChildTree(u"T"), kSuccess);
    ExpectRegistry("[HKEY_CURRENT_USER\\Keep]\n", "three-level subtree removed");

    // A key whose subkeys cannot be listed keeps them, and the final delete reports it.
    LoadRegistry(tree);
    host::SetRegistryFaultHook([](const host::RegistryCall& call) -> LSTATUS {
        return call.function == "RegEnumKeyExW" && call.path == u"HKEY_CURRENT_USER\\T\\A" ? ERROR_ACCESS_DENIED : 0;
    });
    root.Borrow(HKEY_CURRENT_USER);
    EXPECT_EQ(root.DeleteChildTree(u"T"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    host::SetRegistryFaultHook({});
    ExpectRegistry(
        "[HKEY_CURRENT_USER\\Keep]\n[HKEY_CURRENT_USER\\T]\n\"v\"=\"1\"\n"
        "[HKEY_CURRENT_USER\\T\\A]\n[HKEY_CURRENT_USER\\T\\A\\A1]\n[HKEY_CURRENT_USER\\T\\A\\A1\\A2]\n"
        "[HKEY_CURRENT_USER\\T\\B]\n\"w\"=dword:00000002\n[HKEY_CURRENT_USER\\T\\C]\n",
        "the first failure stops the tree delete");
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

TEST(KeyHandle, DeleteChildTreeOnADeepTree) {
    // 500 levels below HKCU\Deep: close to the registry's 512-level limit.
    std::string path = "HKEY_CURRENT_USER\\Deep";
    for (int level = 0; level < 500; ++level) {
        path += "\\k";
    }
    LoadRegistry("[HKEY_CURRENT_USER\\Other]\n[" + path + "]\n");
    CRegKeyHandle root;
    root.Borrow(HKEY_CURRENT_USER);
    EXPECT_EQ(root.DeleteChildTree(u"Deep"), kSuccess);
    ExpectRegistry("[HKEY_CURRENT_USER\\Other]\n", "500 levels removed");
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

// The entry point is looked up by the first DeleteChild of the process and never again: switching the
// platform's answer afterwards changes nothing. (The absent-entry case runs in its own executable.)
TEST(KeyHandle, KeyDeleteEntryIsLookedUpOnce) {
    LoadRegistry("[HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\B]\n");
    std::vector<std::string> deletes;
    host::SetRegistryTraceHook([&](const host::RegistryCall& call, LSTATUS) {
        if (call.function.starts_with("RegDeleteKey")) deletes.emplace_back(call.function);
    });
    CRegKeyHandle root;
    root.Borrow(HKEY_CURRENT_USER);
    EXPECT_EQ(root.DeleteChild(u"A"), kSuccess);
    EXPECT_EQ(KeyDeleteEntryLookupCount(), 1u);
    host::SetRegDeleteKeyExAvailable(false);
    EXPECT_EQ(root.DeleteChild(u"B"), kSuccess);
    host::SetRegDeleteKeyExAvailable(true);
    EXPECT_EQ(KeyDeleteEntryLookupCount(), 1u);
    EXPECT_EQ(deletes, (std::vector<std::string>{"RegDeleteKeyExW", "RegDeleteKeyExW"}));
    host::SetRegistryTraceHook({});
    ExpectRegistry("", "both deleted");
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace
