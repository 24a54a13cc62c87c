// The expansion pass: copies a script text, replacing each %NAME% by its substitution and %% by %.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/runner/plain_runs.h"
#include "engine/registrar/registrar.h"
#include "engine/runner/script_buffer.h"
#include "engine/runner/script_runner.h"

namespace {

constexpr std::ptrdiff_t kMaxNameUnits = kMaxPlaceholderNameUnits;

using plain_runs::TextLength;

// Appends the run of plain units at `from` (stopping before "%", the text's end, and where stepping
// must decide) and returns its length. With room for the rest of the text behind the buffer's text,
// the run is copied straight behind it; otherwise appended, which grows the buffer as needed.
std::size_t AppendPlainRun(CScriptBuffer& buffer, const char16_t* from, const char16_t* end) {
    const auto left = static_cast<std::size_t>(end - from);
    if (buffer.Room() < left) {
        const std::size_t run = plain_runs::RunLength<plain_runs::EndsCopiedRun>(from, left);
        buffer.Append(from, run);
        return run;
    }
    const std::size_t run = plain_runs::CopyRun<plain_runs::EndsCopiedRun>(from, left, buffer.Tail());
    buffer.Extend(run);
    return run;
}

// The last few placeholders looked up and their values. The table does not change during an expansion,
// so a name written with the same units finds the same value again without a lookup.
class SubstitutionMemo {
public:
    struct Entry {
        char16_t name[kMaxNameUnits];
        std::size_t nameUnits = 0;
        const char16_t* value = nullptr;
        std::size_t valueUnits = 0;
    };

    [[nodiscard]] const Entry* Find(const char16_t* name, std::size_t units) const {
        for (std::size_t i = 0; i < used; ++i) {
            const Entry& entry = entries[i];
            if (entry.nameUnits == units && std::char_traits<char16_t>::compare(entry.name, name, units) == 0) return &entry;
        }
        return nullptr;
    }
    const Entry& Remember(const char16_t* name, std::size_t units, const char16_t* value) {
        Entry& entry = entries[next];
        next = (next + 1) % kEntries;
        if (used < kEntries) ++used;
        std::char_traits<char16_t>::copy(entry.name, name, units);
        entry.nameUnits = units;
        entry.value = value;
        entry.valueUnits = TextLength(value);
        return entry;
    }

private:
    static constexpr std::size_t kEntries = 4;
    Entry entries[kEntries];
    std::size_t used = 0;
    std::size_t next = 0;
};

// The next "%" at or after `from`, or `end` when there is none. Searching units finds what stepping by
// characters finds: a step passes over low surrogates and combining marks only, never "%".
const char16_t* FindPercent(const char16_t* from, const char16_t* end) {
    const char16_t* found = std::char_traits<char16_t>::find(from, static_cast<std::size_t>(end - from), u'%');
    return found == nullptr ? end : found;
}

// Appends the character [position, next), all of its units, and returns `next`.
const char16_t* AppendCharacter(CScriptBuffer& buffer, const char16_t* position, const char16_t* next) {
    buffer.Append(position, static_cast<std::size_t>(next - position));
    return next;
}

// Appends the value of the name held by [begin, end): E_FAIL for a name too long to be one,
// DISP_E_EXCEPTION for a name without a substitution.
platform::HRESULT AppendSubstitution(CScriptBuffer& buffer, const CRegObject* registrar, SubstitutionMemo& memo,
                                     const char16_t* begin, const char16_t* end) {
    const std::ptrdiff_t units = end - begin;
    if (units > kMaxNameUnits) return platform::E_FAIL;
    const auto nameUnits = static_cast<std::size_t>(units);
    const SubstitutionMemo::Entry* known = memo.Find(begin, nameUnits);
    if (known == nullptr) {
        char16_t name[kMaxNameUnits + 1];
        std::char_traits<char16_t>::copy(name, begin, nameUnits);
        name[units] = u'\0';
        const platform::LPCWSTR value = registrar == nullptr ? nullptr : registrar->Substitutions().Find(name);
        if (value == nullptr) return platform::DISP_E_EXCEPTION;
        known = &memo.Remember(begin, nameUnits, value);
    }
    buffer.Append(known->value, known->valueUnits);
    return platform::S_OK;
}

}  // namespace

platform::HRESULT CRegScriptRunner::ExpandScript(const char16_t* text, char16_t** out) {
    if (text == nullptr || out == nullptr) return platform::E_POINTER;
    *out = nullptr;
    stop = {};
    try {
        // The length count first looks for the end of the first plain run, which every text has (a
        // script without placeholders is one run): that run is then appended without a scan of its own.
        const std::size_t firstStop = plain_runs::StopOffset<plain_runs::EndsCopiedRun>(text, SIZE_MAX);
        const std::size_t length = text[firstStop] == u'\0' ? firstStop : firstStop + TextLength(text + firstStop);
        const char16_t* const end = text + length;
        CScriptBuffer buffer(length);
        SubstitutionMemo memo;
        const std::size_t firstRun = plain_runs::WithoutUnitBeforeNonAscii(text, firstStop);
        buffer.Append(text, firstRun);
        cursor = text + firstRun;
        while (*cursor != u'\0') {
            const std::size_t plain = AppendPlainRun(buffer, cursor, end);
            if (plain != 0) {
                cursor += plain;
                continue;
            }
            if (*cursor != u'%') {
                cursor = AppendCharacter(buffer, cursor, plain_runs::Step(cursor));
                continue;
            }
            const char16_t* const percent = cursor;
            const int expandedAt = buffer.Length();
            cursor = plain_runs::Step(cursor);
            if (*cursor == u'%') {  // "%%" stands for "%"
                cursor = AppendCharacter(buffer, cursor, plain_runs::Step(cursor));
            } else {
                const char16_t* closing = FindPercent(cursor, end);
                if (closing == end) {
                    return StopExpanding(ScriptExpectation::PlaceholderEnd, ScriptMiss::EndOfText, percent, end);
                }
                const platform::HRESULT found = AppendSubstitution(buffer, registrar, memo, cursor, closing);
                if (platform::Failed(found)) {
                    const ScriptExpectation unmet = found == platform::E_FAIL ? ScriptExpectation::PlaceholderName
                                                                              : ScriptExpectation::KnownPlaceholder;
                    static_cast<void>(StopExpanding(unmet, ScriptMiss::Mismatch, percent, closing + 1));
                    return found;
                }
                cursor = plain_runs::Step(closing);
            }
            if (expansionObserver != nullptr) {
                expansionObserver->Substituted({static_cast<std::size_t>(percent - text),
                                                static_cast<std::size_t>(cursor - percent),
                                                static_cast<std::size_t>(expandedAt),
                                                static_cast<std::size_t>(buffer.Length() - expandedAt)});
            }
        }
        *out = buffer.Release();
        return platform::S_OK;
    } catch (const CHResultException& failure) {
        return failure.Result();
    }
}

platform::HRESULT CRegScriptRunner::StopExpanding(ScriptExpectation expected, ScriptMiss miss, const char16_t* percent,
                                                 const char16_t* foundEnd) {
    stop = {expected, miss, percent, {percent, foundEnd}, {}};
    return platform::DISP_E_EXCEPTION;
}
