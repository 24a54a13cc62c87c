// Generators of large registry scripts and key trees for the benchmarks.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_api.h"

namespace bench {

// How the generated key entries hang together: all siblings of one key named in order, all siblings
// of one key named in a shuffled order, or a tree of fan-out ten.
enum class TreeShape { Wide, Shuffled, Fanout10 };
inline constexpr TreeShape kTreeShapes[] = {TreeShape::Wide, TreeShape::Shuffled, TreeShape::Fanout10};

[[nodiscard]] const char* ShapeName(TreeShape shape);

// A script of `entries` key entries under HKCU\Bench (kept with NoRemove), each with a default string
// value and two named values (a string and a number) that fit the walk's fixed buffers.
[[nodiscard]] std::u16string KeyEntryScript(std::size_t entries, TreeShape shape);

// A script like KeyEntryScript whose values use every type: strings, numbers, and binary and
// multi-string values that fit the fixed 256-byte storage (`largeValues` false) or need the heap (true).
[[nodiscard]] std::u16string AllTypesScript(std::size_t entries, bool largeValues);

// A script whose every key entry has three values made of placeholders: %MODULE_RAW%, %APPID% and
// a literal "100%%". Roughly `units` long.
[[nodiscard]] std::u16string PlaceholderScript(std::size_t units);

// Quoted tokens of about 1000 units each, with doubled apostrophes, separated by blanks; roughly
// `units` long.
[[nodiscard]] std::u16string LongQuotedTokens(std::size_t units);

// The module path the placeholder benchmarks substitute; it holds no apostrophe, so doubling them
// changes nothing.
inline constexpr const char16_t* kBenchModulePath = u"C:\\Program Files\\Vorlen\\Network Service\\VorlenEventLogMessages.dll";

// Creates `keys` keys below `parent\name` (the key `name` itself included in the count) in the shape.
[[nodiscard]] platform::LSTATUS CreateKeyTree(platform::HKEY parent, const char16_t* name, std::size_t keys,
                                              TreeShape shape);

}  // namespace bench
