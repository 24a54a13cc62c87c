// The runner of one registry script: its cursor, token reading, the expansion pass and the block walk.
//
// The script language, as the runner reads it. Each parsing step below names the rule it applies.
//
//   text         = { plain-unit | "%%" | "%" name "%" } ;     [text] expansion, before the walk: each
//                  %name% becomes its substitution (name: 1 to 31 units, any case), %% one "%"
//   token        = bare | quoted ;                           [token] tokens are split by blanks only
//   blank        = space | tab | CR | LF ;                   [blank]
//   bare         = non-blank { non-blank } ;                 braces, '=' and apostrophes inside are units
//   quoted       = "'" { unit | "''" } "'" ;                 '' stands for one apostrophe
//
//   script       = { root-block } ;                          [script]
//   root-block   = root-name "{"* block ;                    [root-block] a name of kRootKeys; "{"*: a
//                                                            token whose first unit is '{'
//   block        = { entry } "}"* ;                          [block] "}"*: a token whose first unit is '}'
//   entry        = [ "ForceRemove" | "Delete" ] named-entry ; [entry] the token after either keyword is
//                                                            the key name, whatever it says
//   named-entry  = [ "NoRemove" ] ( value-entry | key-entry ) ;
//   value-entry  = "Val" value-name "="* value-clause ;      [value-entry] "="*: first unit '='
//   key-entry    = key-name [ "="* value-clause ] [ "{" block ] ;  [key-entry] a name without '\'; "{":
//                                                            the token exactly; the clause is the default
//   value-clause = type-letter value-text ;                  [value-clause] S, M, D or B (any case)
//
// Keywords are whole tokens compared without case. What an entry does depends on the walk's mode:
//   register     ForceRemove and Delete first remove the subtree `name` (not a protected name); Delete
//                then creates nothing and skips its clause. A key entry opens or creates its key and
//                writes its default value; a value entry writes its value. A "{" block after any entry
//                is walked under the block's most recent key entry.
//   unregister   ForceRemove and Delete are read past. A value entry deletes its value unless NoRemove;
//                a key entry walks its block, then deletes its key unless NoRemove or it has subkeys
//                left. A "{" after a value entry is the next entry's first token.
//   recovery     (below a key that could not be opened while unregistering) entries are read and
//                nothing is touched; a malformed entry ends the recovery walk and the reading goes on
//                behind where it stopped.
// A failed register walk of a root block is followed by an unregister walk of the same block; root
// blocks after it are not run.
//
// Results are HRESULTs, exactly these:
//   DISP_E_EXCEPTION     every token that cannot be read (end of text, unclosed quote, longer than
//                        kTokenUnits - 2 units); an unknown root name; no '{' after it; a key name with a
//                        backslash; no '=' after a value name; a type letter not S, M, D or B; blocks
//                        nested deeper than kMaxBlockDepth; an unclosed or unknown placeholder.
//   E_FAIL               a binary value text with an odd number of digits (`b '123'`), or its storage not
//                        obtained; a placeholder name of more than kMaxPlaceholderNameUnits units.
//   the conversion's     a number text VarUI4FromStr does not convert: DISP_E_TYPEMISMATCH for text that
//   result               is not a number (`d 'x'`), DISP_E_OVERFLOW for one out of range (`d '-1'`).
//   E_OUTOFMEMORY        the expanded text or a multi-string value's storage not obtained.
//   E_POINTER            ExpandScript given a null text or out pointer.
//   a registry failure   the HRESULT of the platform code of the registry call that failed.
// Beside the bare result the runner keeps a record of where and why a malformed script stopped it
// (Stop()), for tools to explain; nothing in the engine reads it. Token buffers are caller-owned
// arrays of kTokenUnits.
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
    UnclosedBlock,  // the text ended inside a block, before its '}' (`openBrace`)
};

// How a block is walked (see the modes above). Recovery is a kind of unregistering, entered below a key
// that could not be opened and inherited by every block inside it.
enum class WalkMode : std::uint8_t { Register, Unregister, Recovery };

// What a value entry does with its value once the clause is read.
enum class ValueAction : std::uint8_t {
    Write,    // register: write it
    Remove,   // unregister: delete it
    ReadPast, // unregister under NoRemove, recovery: leave it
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
    // For UnclosedBlock: the start of the token that opened the innermost block the text ended in (the
    // '{', or the apostrophe of a root brace written quoted).
    const char16_t* openBrace = nullptr;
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
    // [blank] Steps the cursor over spaces, tabs, carriage returns and line feeds.
    void SkipBlanks();
    // [quoted] True when the cursor is on an apostrophe that is not followed by another apostrophe.
    [[nodiscard]] bool AtQuotedEnd() const;
    // [token] Reads the next token (quoted or bare) into `buffer` (kTokenUnits units). S_OK or
    // DISP_E_EXCEPTION.
    [[nodiscard]] platform::HRESULT ReadToken(char16_t* buffer);

    // ---- Expansion ----
    // [text] Replaces every %NAME% of `text` from the registrar's substitutions. On success *out holds the
    // expanded text, to be freed with CoTaskMemFree; on failure *out is null.
    [[nodiscard]] platform::HRESULT ExpandScript(const char16_t* text, char16_t** out);
    // Tells `observer` (null: nobody) of every substitution of the expansions that follow.
    void ObserveExpansion(IExpansionObserver* observer) { expansionObserver = observer; }

    // ---- Walk ----
    // [script] [root-block] Runs every root block of an expanded text in register or unregister mode.
    [[nodiscard]] platform::HRESULT RunScript(const char16_t* expandedText, bool registerMode);
    // [block] Walks the entries of one block whose opening brace was just read; `parent` holds the entries.
    [[nodiscard]] platform::HRESULT ProcessKeyBlock(char16_t* token, platform::HKEY parent, WalkMode mode);
    // [value-clause] Reads a value clause after `=` and writes it to `target` (null valueName: the
    // default value).
    [[nodiscard]] platform::HRESULT WriteValue(CRegKeyHandle& target, const char16_t* valueName, char16_t* token);
    // [value-clause] Reads past a value clause when `token` begins with `=`; otherwise reads nothing.
    [[nodiscard]] platform::HRESULT SkipValueClause(char16_t* token);

    // Where reading stopped: after a failure, the place the failure was met.
    [[nodiscard]] const char16_t* Cursor() const { return cursor; }
    // Where and why the last RunScript or ExpandScript stopped on a malformed script; `expected` is
    // None after a run that did not. Recording it changes no result.
    [[nodiscard]] const ScriptStop& Stop() const { return stop; }

private:
    // Tests place the cursor on a text of their own to read tokens from it.
    friend struct ScriptRunnerTestAccess;

    // [token] ReadToken for any token, from the blanks before it at the cursor: the one ReadToken
    // itself does not finish.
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
    // [root-block] [value-entry] Reads the token after `subject`, which must begin with `mark`: '{'
    // after a root key, '=' after a value name. A failed read or another token stops the walk, recorded as `expected`.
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
    // [block] ProcessKeyBlock bounded by kMaxBlockDepth: a block nested deeper fails before it is walked.
    [[nodiscard]] platform::HRESULT WalkBlock(char16_t* token, platform::HKEY parent, WalkMode mode);
    // [block] Records a text that ended inside the block opened at `openBrace`, unless it ended inside a
    // block within it, recorded already.
    void NoteUnclosedBlock(const char16_t* openBrace);
    // [entry] [named-entry] One entry of a block, from its first token; on success `token` holds the
    // first token after it. UnregisterEntry walks in Unregister or Recovery mode.
    [[nodiscard]] platform::HRESULT RegisterEntry(char16_t* token, platform::HKEY parent, CRegKeyHandle& current);
    [[nodiscard]] platform::HRESULT UnregisterEntry(char16_t* token, platform::HKEY parent, WalkMode mode,
                                                    CRegKeyHandle& current);
    // [entry] ForceRemove or Delete in register mode: removes the subtree `name` unless its name is
    // protected.
    [[nodiscard]] platform::HRESULT RemoveBeforeRegistering(const char16_t* name, platform::HKEY parent);
    // [value-entry] A value entry from its Val keyword: reads it and does `action` with its value.
    [[nodiscard]] platform::HRESULT ProcessValueEntry(char16_t* token, platform::HKEY parent, ValueAction action);
    // [key-entry] Register mode: opens or creates the key into `current` and writes its default value.
    [[nodiscard]] platform::HRESULT RegisterKeyEntry(char16_t* token, platform::HKEY parent, CRegKeyHandle& current);
    // [key-entry] Register mode: walks the block that `token` opens, if it is exactly `{`, under `key`,
    // and reads the token after it.
    [[nodiscard]] platform::HRESULT WalkNestedRegisterBlock(char16_t* token, platform::HKEY key);
    // [key-entry] Unregister or Recovery mode: walks its block, then deletes the key when allowed and
    // childless.
    [[nodiscard]] platform::HRESULT UnregisterKeyEntry(char16_t* token, platform::HKEY parent, WalkMode mode,
                                                       bool deleteAllowed, CRegKeyHandle& current);

    const char16_t* cursor = nullptr;
    const char16_t* tokenStart = nullptr;  // where the token that ReadToken read last began
    ScriptStop stop;
    CRegObject* registrar;
    IExpansionObserver* expansionObserver = nullptr;
    int blockDepth = 0;           // ProcessKeyBlock calls now running
    bool nestingTooDeep = false;  // set when kMaxBlockDepth was met; no RecoveryMode walk swallows it
};
