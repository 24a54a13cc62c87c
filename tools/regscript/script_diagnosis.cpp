// Finds where a malformed script stops the engine's walk, and what the walk expected there.
#include "tools/regscript/script_diagnosis.h"

#include <algorithm>
#include <iterator>

#include "engine/runner/script_runner.h"
#include "engine/runner/script_tables.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace regscript {
namespace {

using platform::CharNextW;
using platform::lstrcmpiW;

// Limits how much of a token a message quotes; matching uses the whole token.
constexpr std::size_t kShownTokenUnits = 60;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }
// Keywords match without regard to case, so "delete" and "DELETE" both count as Delete.
bool IsKeyword(const std::u16string& token, const char16_t* keyword) { return lstrcmpiW(token.c_str(), keyword) == 0; }
// Nested blocks need the token to be exactly "{", while the block after a root key needs it just
// to begin with "{". A token such as "{x" therefore opens a root's block but is taken as an entry
// inside one.
bool IsExactlyOpenBrace(const std::u16string& token) { return token == u"{"; }
// Only the first unit is looked at for "}" and "="; an empty token's first unit is its NUL.
bool BeginsWith(const std::u16string& token, char16_t unit) { return !token.empty() && token[0] == unit; }
bool HasBackslash(const std::u16string& token) { return token.find(u'\\') != std::u16string::npos; }

const char16_t* FullRootName(const std::u16string& token) { return RootKeyFullName(RootKeyTable(token.c_str())); }

bool IsValueType(const std::u16string& token) { return FindValueType(token.c_str()) != nullptr; }

// The limit counts UTF-16 units, not UTF-8 bytes: a token of 70 units is shown as its first 60
// followed by "...".
std::string Shown(const std::u16string& token) {
    if (token.size() <= kShownTokenUnits) {
        return "'" + host::Utf8FromUtf16(token) + "'";
    }
    return "'" + host::Utf8FromUtf16(token.substr(0, kShownTokenUnits)) + "...'";
}

// The views may be slices with no NUL at their end, so they are copied before lstrcmpiW reads
// them. Comparing sizes first avoids those copies for most paths of differing length.
bool SamePath(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && lstrcmpiW(std::u16string(a).c_str(), std::u16string(b).c_str()) == 0;
}

// The walk of RunScript and ProcessKeyBlock, step for step, reading tokens and changing nothing.
class DryWalk {
public:
    // The walk keeps pointers into `text` and does not copy it, so the string must outlive the
    // walk and stay unchanged.
    DryWalk(const std::u16string& text, bool registerMode, KeyPresence* keys)
        : text(text.c_str()), cursor(text.c_str()), registerMode(registerMode), keys(keys) {}

    // False when the walk stops on a malformed script; failure() then says where and why.
    bool RunScript() {
        // An empty script succeeds at once. One holding nothing but blanks enters the loop and
        // fails, because ReadToken skips them and finds the end of the text where a root key was
        // wanted.
        while (*cursor != u'\0') {
            if (!ReadToken(token, "a root key")) {
                return false;
            }
            const char16_t* root = FullRootName(token);
            if (root == nullptr) {
                return Fail("unknown root key " + Shown(token) +
                            " (expected HKLM, HKCU, HKCR, HKU, HKCC, HKPD, HKDD or their full names)");
            }
            // The next ReadToken overwrites `token`, and the message about a missing '{' still has
            // to quote the root key.
            const std::u16string rootToken = token;
            if (!ReadToken(token, "'{' after the root key")) {
                return false;
            }
            if (!BeginsWith(token, u'{')) {
                return Fail("expected '{' after root key " + Shown(rootToken) + ", found " + Shown(token));
            }
            if (!WalkBlock(root, false)) {
                return false;
            }
            // Without this, a line break after the last '}' would start another round and be
            // reported as a missing root key.
            SkipBlanks();
        }
        return true;
    }

    // Meaningful only after RunScript has returned false: a failure that was read past in recovery
    // leaves its record here even when the walk goes on to succeed.
    [[nodiscard]] const std::optional<Malformation>& Failure() const { return failure; }

private:
    std::size_t Offset() const { return static_cast<std::size_t>(cursor - text); }

    // Records the cursor's present place, which is usually just past the offending token, and
    // replaces any earlier record. It returns false so that callers can report and stop in one
    // statement.
    bool Fail(std::string message, std::optional<std::size_t> quoteStart = std::nullopt) {
        failure = Malformation{Offset(), std::move(message), quoteStart};
        return false;
    }

    void SkipBlanks() {
        while (IsBlank(*cursor)) {
            cursor = CharNextW(cursor);
        }
    }

    // A lone apostrophe closes the quote, whereas two in a row stand for one apostrophe in the
    // text.
    bool AtQuotedEnd() const { return *cursor == u'\'' && *CharNextW(cursor) != u'\''; }

    // The engine's ReadToken; `expected` names what the walk wanted, for the end-of-text message.
    bool ReadToken(std::u16string& out, const std::string& expected) {
        out.clear();
        SkipBlanks();
        if (*cursor == u'\0') {
            return Fail("end of text where " + expected + " was expected");
        }
        auto copyCharacter = [&]() {
            const char16_t* start = cursor;
            cursor = CharNextW(cursor);
            const auto units = static_cast<std::size_t>(cursor - start);
            // The sum counts the characters so far, the new ones and one more unit, and must stay
            // below kTokenUnits. The longest token accepted therefore has kTokenUnits - 2 units,
            // the figure given in the message.
            if (out.size() + units + 1 >= static_cast<std::size_t>(kTokenUnits)) {
                return false;
            }
            out.append(start, units);
            return true;
        };
        const std::string tooLong = "a token too long where " + expected + " was expected (at most " +
                                    std::to_string(kTokenUnits - 2) + " units)";
        if (*cursor == u'\'') {
            // Kept because an unclosed quote is noticed only at the end of the text, far from the
            // apostrophe that opened it.
            const std::size_t quote = Offset();
            cursor = CharNextW(cursor);
            // Of a doubled apostrophe the first is skipped and the second copied: 'it''s' yields
            // it's. In '' the second apostrophe closes the quote at once, giving an empty token,
            // which is a valid name.
            while (*cursor != u'\0' && !AtQuotedEnd()) {
                if (*cursor == u'\'') {
                    cursor = CharNextW(cursor);
                }
                if (!copyCharacter()) {
                    return Fail(tooLong);
                }
            }
            if (*cursor == u'\0') {
                return Fail("end of text inside a quote, where " + expected + " was expected", quote);
            }
            // Steps over the closing apostrophe. No blank is needed after it, so 'a'b reads as two
            // tokens, a and b.
            cursor = CharNextW(cursor);
            return true;
        }
        // Outside quotes a token runs to the next blank. Braces, '=' and apostrophes within it are
        // ordinary characters, so "Foo{" is one token and opens nothing.
        while (*cursor != u'\0' && !IsBlank(*cursor)) {
            if (!copyCharacter()) {
                return Fail(tooLong);
            }
        }
        return true;
    }

    // Tests the depth before raising it, so exactly kMaxBlockDepth blocks may be open at once.
    // Excess depth sets a flag as well as failing, because UnregisterKeyEntry reads past other
    // failures in recovery but must stop on this one.
    bool WalkBlock(const std::u16string& parentPath, bool recovery) {
        if (depth >= kMaxBlockDepth) {
            nestingTooDeep = true;
            return Fail("blocks nested more than " + std::to_string(kMaxBlockDepth) + " deep");
        }
        if (depth == 0) {
            nestingTooDeep = false;
        }
        ++depth;
        const bool walked = ProcessKeyBlock(parentPath, recovery);
        // Lowered after a failure too, since recovery may carry on with the walk at the outer
        // level.
        --depth;
        return walked;
    }

    // Entered with the opening brace already read. Entry handlers start with their first token in
    // `token` and leave there the first token they did not use, which is how this loop sees the
    // closing '}'. That brace stays in `token`, and the caller reads on past it.
    bool ProcessKeyBlock(const std::u16string& parentPath, bool recovery) {
        if (!ReadToken(token, "an entry or '}'")) {
            return false;
        }
        while (!BeginsWith(token, u'}')) {
            if (!(registerMode ? RegisterEntry() : UnregisterEntry(parentPath, recovery))) {
                return false;
            }
        }
        return true;
    }

    bool RegisterEntry() {
        // Both keywords are tested before the next ReadToken replaces the token they are compared
        // with.
        const bool isDelete = IsKeyword(token, u"Delete");
        const bool isForceRemove = IsKeyword(token, u"ForceRemove");
        if (isDelete || isForceRemove) {
            const std::string keyword = isDelete ? "Delete" : "ForceRemove";
            if (!ReadToken(token, "a key name after " + keyword)) {
                return false;
            }
            if (HasBackslash(token)) {
                return FailBackslash();
            }
            // Delete ends here with its optional value clause and block. ForceRemove falls through
            // instead, so the token after it may still be NoRemove, Val or a plain key name.
            if (isDelete) {
                return ReadToken(token, "'{', an entry or '}' after the key name") && SkipValueClause() &&
                       WalkNestedRegisterBlock();
            }
        }
        if (IsKeyword(token, u"NoRemove") && !ReadToken(token, "a key name or Val after NoRemove")) {
            return false;
        }
        if (IsKeyword(token, u"Val")) {
            if (!ProcessValueEntry()) {
                return false;
            }
        } else if (HasBackslash(token)) {
            return FailBackslash();
        } else {
            if (!ReadToken(token, "'=', '{', an entry or '}' after the key name")) {
                return false;
            }
            // A key may carry a default value before its block, as in Foo = s 'bar' { ... }.
            // WriteValue leaves the token after the text in `token`, ready for the block test
            // below.
            if (BeginsWith(token, u'=') && !WriteValue()) {
                return false;
            }
        }
        return WalkNestedRegisterBlock();
    }

    // Any token other than "{" is left in place as the start of the next entry. The parent path
    // passed down is empty because register mode does not use paths.
    bool WalkNestedRegisterBlock() {
        if (!IsExactlyOpenBrace(token)) {
            return true;
        }
        return WalkBlock({}, false) && ReadToken(token, "an entry or '}' after the block");
    }

    bool UnregisterEntry(const std::u16string& parentPath, bool recovery) {
        const bool isDelete = IsKeyword(token, u"Delete");
        const bool isForceRemove = IsKeyword(token, u"ForceRemove");
        if ((isDelete || isForceRemove) &&
            !ReadToken(token, std::string("a key name after ") + (isDelete ? "Delete" : "ForceRemove"))) {
            return false;
        }
        bool deleteAllowed = true;
        if (IsKeyword(token, u"NoRemove")) {
            deleteAllowed = false;
            if (!ReadToken(token, "a key name or Val after NoRemove")) {
                return false;
            }
        }
        if (IsKeyword(token, u"Val")) {
            // Returns without looking for a block, unlike RegisterEntry, where a "{" after a Val
            // entry opens one.
            return ProcessValueEntry();
        }
        if (HasBackslash(token)) {
            return FailBackslash();
        }
        return UnregisterKeyEntry(parentPath, recovery, deleteAllowed);
    }

    bool UnregisterKeyEntry(const std::u16string& parentPath, bool recovery, bool deleteAllowed) {
        // An empty name opens the parent itself.
        const std::u16string path = token.empty() ? parentPath : parentPath + u"\\" + token;
        // Worked out before the next ReadToken replaces the key name. Inside recovery nothing
        // opens, whatever `keys` holds.
        const bool opens = !recovery && (keys == nullptr || keys->Exists(path));
        if (!ReadToken(token, "'{', an entry or '}' after the key name") || !SkipValueClause()) {
            return false;
        }
        if (IsExactlyOpenBrace(token)) {
            const bool nestedRecovery = recovery || !opens;
            const bool walked = WalkBlock(path, nestedRecovery);
            // In recovery a malformed block does not end the walk; reading resumes at the cursor,
            // in the middle of that block. In Foo { a\b } } the walk fails after a\b, the first
            // '}' is read as the token after Foo's block, and it thus closes the block around Foo.
            if (!walked && (!nestedRecovery || nestingTooDeep)) {
                return false;
            }
            if (!ReadToken(token, "an entry or '}' after the block")) {
                return false;
            }
        }
        // Removes the key from the presence list as unregistering would, so later entries meet the
        // changed state: a second block for the same key is then read in recovery. An empty name
        // stands for the parent, which must not be removed here, and a key that still has subkeys
        // stays.
        if (opens && deleteAllowed && keys != nullptr && path != parentPath && !keys->HasSubkeys(path)) {
            keys->Remove(path);
        }
        return true;
    }

    // The name has its own buffer because `token` is needed for the '=' while the message may
    // still quote the name. Value names are not tested for backslashes, as key names are.
    bool ProcessValueEntry() {
        if (!ReadToken(valueName, "a value name after Val") || !ReadToken(token, "'=' after the value name")) {
            return false;
        }
        if (!BeginsWith(token, u'=')) {
            return Fail("expected '=' after value name " + Shown(valueName) + ", found " + Shown(token));
        }
        return registerMode ? WriteValue() : SkipValueClause();
    }

    // Type and text go through `scratch`, and `token` receives what follows them. For = s 'text'
    // Next, the walk ends with "Next" in `token`. The text is read as a token but its content is
    // not examined.
    bool WriteValue() {
        if (!ReadToken(scratch, "a value type (s, m, d or b)")) {
            return false;
        }
        if (!IsValueType(scratch)) {
            return Fail("unknown value type " + Shown(scratch) + " (expected s, m, d or b)");
        }
        SkipBlanks();
        return ReadToken(scratch, "the value's text") && ReadToken(token, "an entry or '}' after the value");
    }

    // Leaves `token` alone unless it begins with '='. The type is read but not checked, so an
    // unknown type that stops WriteValue is passed over here.
    bool SkipValueClause() {
        if (!BeginsWith(token, u'=')) {
            return true;
        }
        if (!ReadToken(token, "a value type (s, m, d or b)")) {
            return false;
        }
        SkipBlanks();
        return ReadToken(scratch, "the value's text") && ReadToken(token, "an entry or '}' after the value");
    }

    bool FailBackslash() {
        return Fail("backslash in key name " + Shown(token) + " (name one key per level, with a block for each)");
    }

    const char16_t* const text;
    const char16_t* cursor;
    const bool registerMode;
    KeyPresence* const keys;
    int depth = 0;
    // Lets excess nesting end the walk even through recovery; cleared when a root's block is
    // entered.
    bool nestingTooDeep = false;
    // The one token of lookahead, shared by the walking methods: whatever a handler leaves here is
    // the next thing to be interpreted.
    std::u16string token;
    std::u16string valueName;
    std::u16string scratch;
    std::optional<Malformation> failure;
};

}  // namespace

// Splits the text into lines, dropping a trailing carriage return and accepting a last line
// without a line break. Lines not enclosed in brackets, such as values, are ignored.
KeyPresence KeyPresence::FromExport(std::string_view exportText) {
    KeyPresence presence;
    while (!exportText.empty()) {
        const auto end = exportText.find('\n');
        std::string_view line = exportText.substr(0, end);
        exportText.remove_prefix(end == std::string_view::npos ? exportText.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            presence.paths.push_back(host::Utf16FromUtf8(line.substr(1, line.size() - 2)));
        }
    }
    return presence;
}

bool KeyPresence::Exists(const std::u16string& path) const {
    // A root is always there, whether or not the export lists it.
    if (path.find(u'\\') == std::u16string::npos) {
        return true;
    }
    return std::any_of(paths.begin(), paths.end(), [&](const std::u16string& p) { return SamePath(p, path); });
}

// The backslash in the prefix keeps A\FooBar from counting as a subkey of A\Foo. Descendants at
// any depth count, even if the levels between are not listed.
bool KeyPresence::HasSubkeys(const std::u16string& path) const {
    const std::u16string prefix = path + u"\\";
    return std::any_of(paths.begin(), paths.end(), [&](const std::u16string& p) {
        return p.size() > prefix.size() && SamePath(std::u16string_view(p).substr(0, prefix.size()), prefix);
    });
}

// Removes this path alone and leaves entries below it, which is why the walk asks HasSubkeys
// first.
void KeyPresence::Remove(const std::u16string& path) {
    std::erase_if(paths, [&](const std::u16string& p) { return SamePath(p, path); });
}

// In unregister mode the walk removes keys from `*keys` as it goes, so a caller that needs the
// state from before the run must pass a copy.
std::optional<Malformation> FindMalformation(const std::u16string& expanded, bool registerMode, KeyPresence* keys) {
    DryWalk walk(expanded, registerMode, keys);
    if (walk.RunScript()) {
        return std::nullopt;
    }
    return walk.Failure();
}

}  // namespace regscript
