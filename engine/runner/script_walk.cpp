// The block walk: root blocks with their rollback, key and value entries, and the keywords.
#include <algorithm>
#include <string>

#include "engine/runner/key_handle.h"
#include "engine/runner/script_runner.h"
#include "engine/runner/script_tables.h"

using namespace platform;

namespace {

constexpr LSTATUS kSuccess = ERROR_SUCCESS;
constexpr LSTATUS kNotFound = ERROR_FILE_NOT_FOUND;
constexpr int kSavedNameUnits = 260;

bool IsExactlyOpenBrace(const char16_t* token) { return token[0] == u'{' && token[1] == u'\0'; }

bool IsKeyword(const char16_t* token, const char16_t* keyword) { return lstrcmpiW(token, keyword) == 0; }

bool HasBackslash(const char16_t* name) {
    for (; *name != u'\0'; ++name) {
        if (*name == u'\\') {
            return true;
        }
    }
    return false;
}

// Deletes `valueName` of `key` through a second handle opened for writing; a value already gone is
// not an error.
HRESULT DeleteListedValue(HKEY key, const char16_t* valueName) {
    CRegKeyHandle writable;
    LSTATUS status = writable.OpenChild(key, nullptr, KEY_WRITE);
    if (status != kSuccess) {
        return HResultFromWin32(status);
    }
    status = RegDeleteValueW(writable.Handle(), valueName);
    static_cast<void>(writable.CloseKey());
    if (status != kSuccess && status != kNotFound) {
        return HResultFromWin32(status);
    }
    return S_OK;
}

struct BlockDepthScope {
    explicit BlockDepthScope(int& counter) : depth(counter) { ++depth; }
    ~BlockDepthScope() { --depth; }
    BlockDepthScope(const BlockDepthScope&) = delete;
    BlockDepthScope& operator=(const BlockDepthScope&) = delete;
    int& depth;
};

}  // namespace

HRESULT CRegScriptRunner::RunScript(const char16_t* expandedText, bool registerMode) {
    cursor = expandedText;
    stop = {};
    char16_t token[kTokenUnits];
    while (*cursor != u'\0') {
        HRESULT hr = ReadToken(token, ScriptExpectation::RootKey);
        if (Failed(hr)) {
            return hr;
        }
        HKEY root = RootKeyTable(token);
        if (root == nullptr) {
            return Mismatch(ScriptExpectation::RootKey);
        }
        hr = ReadMarkAfter(token, u'{', ScriptExpectation::OpenBraceAfterRoot, LastToken());
        if (Failed(hr)) {
            return hr;
        }
        if (registerMode) {
            const char16_t* blockStart = cursor;
            hr = WalkBlock(token, root, WalkMode::Register);
            if (Failed(hr)) {
                // An ordinary unregister walk of the whole block, whose own result is not looked at;
                // later root blocks are not run.
                const char16_t* failedAt = cursor;
                const ScriptStop failedStop = stop;
                cursor = blockStart;
                static_cast<void>(WalkBlock(token, root, WalkMode::Unregister));
                cursor = failedAt;
                stop = failedStop;
                return hr;
            }
        } else {
            hr = WalkBlock(token, root, WalkMode::Unregister);
            if (Failed(hr)) {
                return hr;
            }
        }
        SkipBlanks();
    }
    return S_OK;
}

// Each level of nesting costs the frames of ProcessKeyBlock and its entry steps. Unregister mode, which
// holds the 260-unit saved name, takes about 0.7 KiB a level in the host's release build, 0.95 KiB in
// the DLL (-fstack-usage; the Windows calling convention adds home space) and 1.4 KiB under
// AddressSanitizer; register mode 0.13, 0.35 and 0.5 KiB. The 4096-unit buffers (8 KiB each) of the
// run's token and the value steps sit in frames that never recurse, about 27 KiB at the deepest point.
// At the bound of 128 levels the walk takes at most about 150 KiB of a 256 KiB thread stack (under
// AddressSanitizer about 205 KiB), leaving the rest for DeleteChildTree below a ForceRemove or Delete
// entry and for the platform's functions. The registration script nests 7 levels.
HRESULT CRegScriptRunner::WalkBlock(char16_t* token, HKEY parent, WalkMode mode) {
    if (blockDepth >= kMaxBlockDepth) {
        nestingTooDeep = true;
        return Mismatch(ScriptExpectation::NestingWithinBound);
    }
    return ProcessKeyBlock(token, parent, mode);
}

HRESULT CRegScriptRunner::ProcessKeyBlock(char16_t* token, HKEY parent, WalkMode mode) {
    if (blockDepth == 0) {
        nestingTooDeep = false;
    }
    BlockDepthScope depth(blockDepth);
    const char16_t* const openBrace = tokenStart;
    // In register mode: the key of the block's most recent key entry, the parent of a block after it.
    CRegKeyHandle current;
    HRESULT hr = ReadToken(token, ScriptExpectation::EntryOrBlockEnd);
    while (Succeeded(hr) && token[0] != u'}') {
        hr = mode == WalkMode::Register ? RegisterEntry(token, parent, current)
                                        : UnregisterEntry(token, parent, mode, current);
    }
    if (Failed(hr)) {
        NoteUnclosedBlock(openBrace);
    }
    return hr;
}

void CRegScriptRunner::NoteUnclosedBlock(const char16_t* openBrace) {
    if (stop.miss == ScriptMiss::EndOfText) {
        stop.miss = ScriptMiss::UnclosedBlock;
        stop.openBrace = openBrace;
    }
}

HRESULT CRegScriptRunner::RegisterEntry(char16_t* token, HKEY parent, CRegKeyHandle& current) {
    const bool isDelete = IsKeyword(token, u"Delete");
    const bool isForceRemove = IsKeyword(token, u"ForceRemove");
    HRESULT hr = S_OK;
    if (isDelete || isForceRemove) {
        hr = ReadToken(token, ScriptExpectation::KeyNameAfterKeyword, LastToken());
        if (Failed(hr)) {
            return hr;
        }
        hr = RemoveBeforeRegistering(token, parent);
        if (Failed(hr)) {
            return hr;
        }
        if (isDelete) {
            hr = ReadToken(token, ScriptExpectation::TokenAfterKeyName);
            if (Failed(hr)) {
                return hr;
            }
            hr = SkipValueClause(token);
            if (Failed(hr)) {
                return hr;
            }
            return WalkNestedRegisterBlock(token, current.Handle());
        }
    }
    // The token after ForceRemove is taken as the name, and only then tested for the other keywords.
    if (IsKeyword(token, u"NoRemove")) {
        hr = ReadToken(token, ScriptExpectation::NameAfterNoRemove);
        if (Failed(hr)) {
            return hr;
        }
    }
    if (IsKeyword(token, u"Val")) {
        hr = ProcessValueEntry(token, parent, ValueAction::Write);
    } else if (HasBackslash(token)) {
        return Mismatch(ScriptExpectation::KeyNameWithoutBackslash);
    } else {
        hr = RegisterKeyEntry(token, parent, current);
    }
    if (Failed(hr)) {
        return hr;
    }
    return WalkNestedRegisterBlock(token, current.Handle());
}

HRESULT CRegScriptRunner::UnregisterEntry(char16_t* token, HKEY parent, WalkMode mode, CRegKeyHandle& current) {
    const bool isDelete = IsKeyword(token, u"Delete");
    const bool isForceRemove = IsKeyword(token, u"ForceRemove");
    HRESULT hr = S_OK;
    // Unregistering reads past both keywords: the entry is the key entry that follows.
    if (isDelete || isForceRemove) {
        hr = ReadToken(token, ScriptExpectation::KeyNameAfterKeyword, LastToken());
        if (Failed(hr)) {
            return hr;
        }
    }
    bool deleteAllowed = true;
    if (IsKeyword(token, u"NoRemove")) {
        deleteAllowed = false;
        hr = ReadToken(token, ScriptExpectation::NameAfterNoRemove);
        if (Failed(hr)) {
            return hr;
        }
    }
    if (IsKeyword(token, u"Val")) {
        const bool remove = deleteAllowed && mode != WalkMode::Recovery;
        return ProcessValueEntry(token, parent, remove ? ValueAction::Remove : ValueAction::ReadPast);
    }
    if (HasBackslash(token)) {
        return Mismatch(ScriptExpectation::KeyNameWithoutBackslash);
    }
    return UnregisterKeyEntry(token, parent, mode, deleteAllowed, current);
}

HRESULT CRegScriptRunner::RemoveBeforeRegistering(const char16_t* name, HKEY parent) {
    if (HasBackslash(name)) {
        return Mismatch(ScriptExpectation::KeyNameWithoutBackslash);
    }
    if (IsDeletableName(name)) {
        CRegKeyHandle borrowedParent;
        borrowedParent.Borrow(parent);
        // A subtree that is absent or cannot be removed is no reason to stop: registering goes on.
        static_cast<void>(borrowedParent.DeleteChildTree(name));
    }
    return S_OK;
}

// Kept out of line: its 8 KiB value-name buffer must not join the recursive walk's frames.
[[gnu::noinline]] HRESULT CRegScriptRunner::ProcessValueEntry(char16_t* token, HKEY parent, ValueAction action) {
    char16_t valueName[kTokenUnits];
    HRESULT hr = ReadToken(valueName, ScriptExpectation::ValueName);
    if (Failed(hr)) {
        return hr;
    }
    hr = ReadMarkAfter(token, u'=', ScriptExpectation::EqualsAfterValueName, LastToken());
    if (Failed(hr)) {
        return hr;
    }
    if (action == ValueAction::Write) {
        CRegKeyHandle target;
        target.Borrow(parent);
        return WriteValue(target, valueName, token);
    }
    if (action == ValueAction::Remove) {
        hr = DeleteListedValue(parent, valueName);
        if (Failed(hr)) {
            return hr;
        }
    }
    return SkipValueClause(token);
}

HRESULT CRegScriptRunner::RegisterKeyEntry(char16_t* token, HKEY parent, CRegKeyHandle& current) {
    LSTATUS status = current.OpenChild(parent, token, KEY_READ | KEY_WRITE);
    if (status != kSuccess) {
        status = current.OpenChild(parent, token, KEY_READ);
    }
    if (status != kSuccess) {
        HKEY created = nullptr;
        status = RegCreateKeyExW(parent, token, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                                 &created, nullptr);
        if (status != kSuccess) {
            return HResultFromWin32(status);
        }
        status = current.Adopt(created);
        if (status != kSuccess) {
            return HResultFromWin32(status);
        }
    }
    HRESULT hr = ReadToken(token, ScriptExpectation::TokenAfterKeyName);
    if (Failed(hr)) {
        return hr;
    }
    if (token[0] == u'=') {
        return WriteValue(current, nullptr, token);
    }
    return S_OK;
}

HRESULT CRegScriptRunner::WalkNestedRegisterBlock(char16_t* token, HKEY key) {
    if (!IsExactlyOpenBrace(token)) {
        return S_OK;
    }
    HRESULT hr = WalkBlock(token, key, WalkMode::Register);
    if (Failed(hr)) {
        return hr;
    }
    return ReadToken(token, ScriptExpectation::TokenAfterBlock);
}

HRESULT CRegScriptRunner::UnregisterKeyEntry(char16_t* token, HKEY parent, WalkMode mode, bool deleteAllowed,
                                             CRegKeyHandle& current) {
    // In Recovery mode every key behaves as absent: nothing is opened.
    const LSTATUS status = mode == WalkMode::Recovery ? kNotFound : current.OpenChild(parent, token, KEY_READ);
    char16_t savedName[kSavedNameUnits];
    const auto nameUnits = std::min<std::size_t>(std::char_traits<char16_t>::length(token), kSavedNameUnits - 1);
    std::copy_n(token, nameUnits, savedName);
    savedName[nameUnits] = u'\0';

    HRESULT hr = ReadToken(token, ScriptExpectation::TokenAfterKeyName);
    if (Failed(hr)) {
        return hr;
    }
    hr = SkipValueClause(token);
    if (Failed(hr)) {
        return hr;
    }
    if (IsExactlyOpenBrace(token)) {
        const WalkMode nestedMode = status == kSuccess ? mode : WalkMode::Recovery;
        hr = WalkBlock(token, current.Handle(), nestedMode);
        // A Recovery walk that stopped on a malformed entry is read on from where it stopped; a block
        // nested too deep stops every walk, or the reading would go on at the wrong level. A text that
        // ended inside the nested block stops here too: reading on would fail the same way at the same
        // place, and the record keeps the block that is not closed.
        if (Failed(hr)) {
            if (nestedMode != WalkMode::Recovery || nestingTooDeep || stop.miss == ScriptMiss::UnclosedBlock) {
                return hr;
            }
            stop = {};  // read past: this stop is not where the walk ends
        }
        hr = ReadToken(token, ScriptExpectation::TokenAfterBlock);
        if (Failed(hr)) {
            return hr;
        }
    }
    if (status == kNotFound) {
        return S_OK;
    }
    if (status != kSuccess) {
        return HResultFromWin32(status);
    }
    const bool hasSubkeys = KeyHasSubkeys(current.Handle());
    const LSTATUS closed = current.CloseKey();
    if (closed != kSuccess) {
        return HResultFromWin32(closed);
    }
    if (deleteAllowed && !hasSubkeys) {
        CRegKeyHandle borrowedParent;
        borrowedParent.Borrow(parent);
        const LSTATUS deleted = borrowedParent.DeleteChild(savedName);
        if (deleted != kSuccess) {
            return HResultFromWin32(deleted);
        }
    }
    return S_OK;
}
