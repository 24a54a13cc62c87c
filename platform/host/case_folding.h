// The platform's case rules, one table each. Windows compares names in two ways, and the host layer
// copies each where Windows applies it:
//
// - SystemUpcase: names the system compares itself, whatever the user's locale: registry key and value
//   names, and module file names (a loaded module found by its name). Each unit is upcased with the
//   system's own upcase table, the one its kernel compares names with; ÿ (U+00FF) upcases to Ÿ
//   (U+0178). Used by the host registry's lookups, sort order and hashes (registry_tree.h), the registry
//   text reader and diff, and GetModuleHandleW's search of loaded modules (loaded_modules.cpp).
// - LocaleFoldSmall: lstrcmpiW, which compares as the user's locale reads text, ignoring case; a capital
//   and its small letter are one letter to it, Ÿ and ÿ too. Each unit is folded to its small letter and
//   the units compared by value. Used by lstrcmpiW, and through it by the script's keywords, root key
//   names, type letters and substitution names.
// - AsciiUpcase: a DLL name an image imports, matched byte by byte against the DLLs the image loader
//   serves (adapter_table.cpp). The bytes are in a code page the image does not name, and every served
//   name is ASCII, so only ASCII letters can be folded and nothing else can match.
//
// Both tables model ASCII and Latin-1 (and ÿ/Ÿ); units of other scripts compare as they are.
#pragma once

namespace host::case_folding {

[[nodiscard]] constexpr char16_t SystemUpcase(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 0x20);
    if (unit < 0xE0) return unit;
    if (unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);  // à to þ, but not ÷
    if (unit == 0xFF) return 0x178;
    return unit;
}

[[nodiscard]] constexpr char16_t LocaleFoldSmall(char16_t unit) {
    if (unit >= u'A' && unit <= u'Z') return static_cast<char16_t>(unit + 0x20);
    if (unit >= 0xC0 && unit <= 0xDE && unit != 0xD7) return static_cast<char16_t>(unit + 0x20);  // À to Þ, not ×
    if (unit == 0x178) return 0xFF;
    return unit;
}

[[nodiscard]] constexpr char AsciiUpcase(char unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<char>(unit - 0x20) : unit;
}

}  // namespace host::case_folding
