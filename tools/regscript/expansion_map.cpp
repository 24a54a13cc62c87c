// The expansion pass again, keeping for every unit of the expanded text the place it came from.
#include "tools/regscript/expansion_map.h"

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace regscript {
namespace {

// The engine looks names up only when they are shorter than this.
constexpr std::size_t kNameLimitUnits = 32;

std::string Utf8(std::u16string_view text) { return host::Utf8FromUtf16(text); }

}  // namespace

// Offsets past the end get the last entry, which after a complete expansion is the end of the
// script. A map without entries hands the offset back as it is.
std::size_t ExpansionMap::OriginOf(std::size_t at) const {
    if (origins.empty()) {
        return at;
    }
    return origins[at < origins.size() ? at : origins.size() - 1];
}

// Expanding "a%X%b%%" with X as "12" gives "a12b%" and the origins 0, 1, 1, 4, 5, then 7 for the
// end. Reading stops at the first null unit.
ExpansionMap ExpandWithOrigins(const std::u16string& text, const CSubstitutionTable& substitutions) {
    ExpansionMap map;
    const char16_t* const start = text.c_str();
    const char16_t* cursor = start;
    auto offsetOf = [start](const char16_t* at) { return static_cast<std::size_t>(at - start); };
    // The map returned on failure keeps the text expanded so far but has no entry for the end, so
    // callers should look at failureOffset before using it.
    auto fail = [&](const char16_t* percent, std::string why) {
        map.failureOffset = offsetOf(percent);
        map.failure = std::move(why);
        return map;
    };
    while (*cursor != u'\0') {
        const char16_t* percent = cursor;
        bool placeholder = false;
        if (*cursor == u'%') {
            cursor = platform::CharNextW(cursor);
            // After "%%" the cursor is on the second percent sign, which is then copied as
            // ordinary text. A lone "%" at the very end counts as a placeholder and fails below
            // for want of a closing sign.
            placeholder = *cursor != u'%';
        }
        if (placeholder) {
            const char16_t* closing = cursor;
            while (*closing != u'%' && *closing != u'\0') {
                closing = platform::CharNextW(closing);
            }
            if (*closing == u'\0') {
                return fail(percent, "a placeholder without its closing '%' (write %% for a percent sign)");
            }
            const std::u16string name(cursor, closing);
            // A name of 31 units passes and one of 32 fails. It cannot be empty, since "%%" was
            // taken as a percent sign above.
            if (name.size() >= kNameLimitUnits) {
                return fail(percent, "a placeholder name of " + std::to_string(name.size()) +
                                         " units (at most 31)");
            }
            const char16_t* value = substitutions.Find(name.c_str());
            if (value == nullptr) {
                return fail(percent, "no substitution for %" + Utf8(name) + "% (give --define " + Utf8(name) +
                                         "=VALUE)");
            }
            const std::u16string inserted(value);
            map.expanded += inserted;
            // The value is copied without being scanned again, so percent signs in it stay
            // literal. An empty value adds neither text nor origins.
            map.origins.insert(map.origins.end(), inserted.size(), offsetOf(percent));
            // Left on the closing percent sign, which the step at the end of the loop passes over.
            cursor = closing;
        } else {
            const char16_t* next = platform::CharNextW(cursor);
            // Copies whatever one character step covers, even if that is more than one unit.
            for (const char16_t* unit = cursor; unit != next; ++unit) {
                map.expanded.push_back(*unit);
                // The single "%" that "%%" leaves stands for the first of the two.
                map.origins.push_back(unit == cursor ? offsetOf(percent) : offsetOf(unit));
            }
        }
        cursor = platform::CharNextW(cursor);
    }
    map.origins.push_back(text.size());
    return map;
}

}  // namespace regscript
