// Private text helpers of the registry text format: UTF-8 <-> UTF-16 that keeps unpaired surrogates.
#pragma once

#include <string>
#include <string_view>

namespace host::registry_text::detail {

// UTF-16 as UTF-8; an unpaired surrogate is written as its own three-byte sequence so that key and value
// names that are not valid UTF-16 still survive a round trip.
std::string ToUtf8(std::u16string_view text);

// Decodes UTF-8 (three-byte surrogate sequences accepted). Returns false at the first malformed
// sequence, with `badOffset` its byte offset.
bool FromUtf8(std::string_view bytes, std::u16string& text, std::size_t& badOffset);

}  // namespace host::registry_text::detail
