// The runner of one registry script: its cursor, token reading, the expansion pass and the block walk.
//
// All results are HRESULTs. Every malformed script fails with DISP_E_EXCEPTION; registry failures come
// back as the HRESULT of their platform code. Beside the bare result the runner keeps a record of where
// and why a malformed script stopped it (Stop()), for tools to explain; nothing in the engine reads it.
// Token buffers are caller-owned arrays of kTokenUnits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_api.h"

class CRegObject;
class CRegKeyHandle;

inline constexpr int kTokenUnits = 4096;
// Deepest nesting of blocks walked, the root block counting as 1: the most that a 256 KiB thread stack
// holds with room left below (the frame arithmetic is at WalkBlock).
inline constexpr int kMaxBlockDepth = 128;
// Longest placeholder name the expansion looks up, in units.
inline constexpr int kMaxPlaceholderNameUnits = 31;

// What the runner wanted where a walk or an expansion stopped: the token a read was for, or the check
// that the token read did not pass.
enum class ScriptExpectation : std::uint8_t {
    None,                    // no stop recorded
    RootKey,                 // a root key name of the root-key table
    OpenBraceAfterRoot,      // '{' after the root key name (`subject`)
    EntryOrBlockEnd,         // the first entry of a block, or '}'
    KeyNameAfterKeyword,     // a key name after ForceRemove or Delete (`subject`)
    NameAfterNoRemove,       // a key name or Val after NoRemove
    KeyNameWithoutBackslash, // a key name naming one key, without a backslash
    TokenAfterKeyName,       // '=', '{', the next entry or '}' after a key name
    TokenAfterBlock,         // the next entry or '}' after a nested block
    NestingWithinBound,      // a '{' nested no deeper than kMaxBlockDepth blocks
    ValueName,               // a value name after Val
    EqualsAfterValueName,    // '=' after the value name (`subject`)
    TypeLetter,              // a value type letter of the value-type table
    ValueText,               // the value's text after its type letter
    Number,                  // a value text that converts to an unsigned 32-bit number
    EvenDigitCount,          // a binary value text of an even number of digits
    TokenAfterValue,         // the next entry or '}' after a value clause
    PlaceholderEnd,          // the '%' that closes a placeholder
    PlaceholderName,         // a placeholder name of at most kMaxPlaceholderNameUnits units
    KnownPlaceholder,        // a placeholder name that the substitutions hold
};

// How the expected token was missed.
enum class ScriptMiss : std::uint8_t {
    Mismatch,       // the token was read and failed the check
    EndOfText,      // the text ended before a token began
    UnclosedQuote,  // the text ended inside a quoted token
    TokenTooLong,   // the token does not fit a token buffer
};

// A stretch [begin, end) of the text a runner read.
struct ScriptSpan {
    const char16_t* begin = nullptr;
    const char16_t* end = nullptr;
};

// Where and why a walk or an expansion stopped on a malformed script. A walk's positions point into
// the expanded text it walked, an expansion's into the text it expanded.
struct ScriptStop {
    ScriptExpectation expected = ScriptExpectation::None;
    ScriptMiss miss = ScriptMiss::Mismatch;
    // The cursor where the stop was met; for an expansion, the '%' that opens the placeholder.
    const char16_t* at = nullptr;
    // The token found: as written, quotes included; empty at the end of the text; for an expansion, the
    // placeholder with its percent signs.
    ScriptSpan found;
    // The token the expectation follows: the root key before '{', the keyword before a key name, the
    // value name before '='; empty otherwise.
    ScriptSpan subject;
};

// One stretch of a script text that the expansion replaced: a placeholder `%NAME%` by its value, or
// `%%` by one percent sign. Offsets and lengths count UTF-16 units; a position in the expanded text
// maps back to the script through these.
struct ExpansionSubstitution {
    std::size_t sourceOffset;
    std::size_t sourceUnits;
    std::size_t expandedOffset;
    std::size_t expandedUnits;
};

// Told of each substitution of an expansion, in text order, as it is made.
class IExpansionObserver {
public:
    virtual void Substituted(const ExpansionSubstitution& substitution) = 0;

protected:
    ~IExpansionObserver() = default;
};

class CRegScriptRunner {
public:
    explicit CRegScriptRunner(CRegObject* registrar) : registrar(registrar) {}
    CRegScriptRunner(const CRegScriptRunner&) = delete;
    CRegScriptRunner& operator=(const CRegScriptRunner&) = delete;

    // ---- Tokens ----
    // Steps the cursor over spaces, tabs, carriage returns and line feeds.
    void SkipBlanks();
    // True when the cursor is on an apostrophe that is not followed by another apostrophe.
    [[nodiscard]] bool AtQuotedEnd() const;
    // Reads the next token (quoted or bare) into `buffer` (kTokenUnits units). S_OK or DISP_E_EXCEPTION.
    [[nodiscard]] platform::HRESULT ReadToken(char16_t* buffer);

    // ---- Expansion ----
    // Replaces every %NAME% of `text` from the registrar's substitutions. On success *out holds the
    // expanded text, to be freed with CoTaskMemFree; on failure *out is null.
    [[nodiscard]] platform::HRESULT ExpandScript(const char16_t* text, char16_t** out);
    // Tells `observer` (null: nobody) of every substitution of the expansions that follow.
    void ObserveExpansion(IExpansionObserver* observer) { expansionObserver = observer; }

    // ---- Walk ----
    // Runs every root block of an expanded text in register or unregister mode.
    [[nodiscard]] platform::HRESULT RunScript(const char16_t* expandedText, bool registerMode);
    // Walks the entries of one block whose opening brace was just read; `parent` holds the entries.
    [[nodiscard]] platform::HRESULT ProcessKeyBlock(char16_t* token, platform::HKEY parent, bool registerMode,
                                                    bool recovery);
    // Reads a value clause after `=` and writes it to `target` (null valueName: the default value).
    [[nodiscard]] platform::HRESULT WriteValue(CRegKeyHandle& target, const char16_t* valueName, char16_t* token);
    // Reads past a value clause when `token` begins with `=`; otherwise reads nothing.
    [[nodiscard]] platform::HRESULT SkipValueClause(char16_t* token);

    // Where reading stopped: after a failure, the place the failure was met.
    [[nodiscard]] const char16_t* Cursor() const { return cursor; }
    // Where and why the last RunScript or ExpandScript stopped on a malformed script; `expected` is
    // None after a run that did not. Recording it changes no result.
    [[nodiscard]] const ScriptStop& Stop() const { return stop; }

private:
    // Tests place the cursor on a text of their own to read tokens from it.
    friend struct ScriptRunnerTestAccess;

    // ReadToken for any token, from the blanks before it at the cursor: the one ReadToken itself does
    // not finish.
    [[nodiscard]] platform::HRESULT ReadWholeToken(char16_t* buffer);

    // ---- Stop records ----
    // ReadToken, recording what was wanted (`expected`, after `subject`) when the read fails.
    [[nodiscard]] platform::HRESULT ReadToken(char16_t* buffer, ScriptExpectation expected, ScriptSpan subject = {}) {
        const platform::HRESULT hr = ReadToken(buffer);
        if (platform::Failed(hr)) {
            stop.expected = expected;
            stop.subject = subject;
        }
        return hr;
    }
    // Records that the token just read is not what `expected` wants; returns DISP_E_EXCEPTION.
    [[gnu::cold]] platform::HRESULT Mismatch(ScriptExpectation expected, ScriptSpan subject = {});
    // Records a failed read of the token that began at `tokenStart`; returns DISP_E_EXCEPTION.
    [[gnu::cold]] platform::HRESULT MissedToken(ScriptMiss miss);
    // Records an expansion stopped at the placeholder [percent, foundEnd); returns DISP_E_EXCEPTION.
    [[gnu::cold]] platform::HRESULT StopExpanding(ScriptExpectation expected, ScriptMiss miss, const char16_t* percent,
                                    const char16_t* foundEnd);
    // The token just read, as written.
    [[nodiscard]] ScriptSpan LastToken() const { return {tokenStart, cursor}; }

    // ---- Walk steps ----
    // Reads the token after `subject`, which must begin with `mark`: '{' after a root key, '=' after a
    // value name. A failed read or another token stops the walk, recorded as `expected`.
    [[nodiscard]] platform::HRESULT ReadMarkAfter(char16_t* token, char16_t mark, ScriptExpectation expected,
                                                  ScriptSpan subject) {
        const platform::HRESULT hr = ReadToken(token, expected, subject);
        if (platform::Failed(hr)) {
            return hr;
        }
        if (token[0] != mark) {
            return Mismatch(expected, subject);
        }
        return platform::S_OK;
    }
    // ProcessKeyBlock bounded by kMaxBlockDepth: a block nested deeper fails before it is walked.
    [[nodiscard]] platform::HRESULT WalkBlock(char16_t* token, platform::HKEY parent, bool registerMode,
                                              bool recovery);
    // One entry of a block, from its first token; on success `token` holds the first token after it.
    [[nodiscard]] platform::HRESULT RegisterEntry(char16_t* token, platform::HKEY parent, CRegKeyHandle& current);
    [[nodiscard]] platform::HRESULT UnregisterEntry(char16_t* token, platform::HKEY parent, bool recovery,
                                                    CRegKeyHandle& current);
    // ForceRemove or Delete in register mode: removes the subtree `name` unless its name is protected.
    [[nodiscard]] platform::HRESULT RemoveBeforeRegistering(const char16_t* name, platform::HKEY parent);
    // A value entry from its Val keyword: writes the value, or deletes it when `removeValue` is set.
    [[nodiscard]] platform::HRESULT ProcessValueEntry(char16_t* token, platform::HKEY parent, bool registerMode,
                                                      bool removeValue);
    // A key entry in register mode: opens or creates the key into `current` and writes its default value.
    [[nodiscard]] platform::HRESULT RegisterKeyEntry(char16_t* token, platform::HKEY parent, CRegKeyHandle& current);
    // Walks the block that `token` opens, if it is exactly `{`, under `key`, and reads the token after it.
    [[nodiscard]] platform::HRESULT WalkNestedRegisterBlock(char16_t* token, platform::HKEY key);
    // A key entry in unregister mode: walks its block, then deletes the key when allowed and childless.
    [[nodiscard]] platform::HRESULT UnregisterKeyEntry(char16_t* token, platform::HKEY parent, bool recovery,
                                                       bool deleteAllowed, CRegKeyHandle& current);

    const char16_t* cursor = nullptr;
    const char16_t* tokenStart = nullptr;  // where the token that ReadToken read last began
    ScriptStop stop;
    CRegObject* registrar;
    IExpansionObserver* expansionObserver = nullptr;
    int blockDepth = 0;           // ProcessKeyBlock calls now running
    bool nestingTooDeep = false;  // set when kMaxBlockDepth was met; no RecoveryMode walk swallows it
};
