// Shared by the reliability tests: the registration script and its standard substitutions, registry
// states of the event source, and the checks every faulted run must pass.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "engine/registrar.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace reliability {

inline constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";
inline constexpr char kEventLogSystem[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
inline constexpr char kSourceKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";
inline constexpr char16_t kSourceKey16[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";
// The four values in the order the script writes them.
inline constexpr const char* kSourceValues[] = {"CategoryCount", "CategoryMessageFile", "EventMessageFile",
                                                "TypesSupported"};

// The registration script the library carries, as UTF-16 (it is plain ASCII).
inline std::u16string RegistrationScript() {
    std::ifstream file(VORLEN_REGISTRATION_SCRIPT, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return std::u16string(bytes.begin(), bytes.end());
}

// A registry-editor string of `text`: backslashes and quotes escaped.
inline std::string RegistryString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The registry-editor line of source value `index` as registering from `libraryPath` writes it.
inline std::string SourceValueLine(int index, const std::string& libraryPath) {
    switch (index) {
        case 0: return "\"CategoryCount\"=dword:00000004\n";
        case 1: return "\"CategoryMessageFile\"=" + RegistryString(libraryPath) + "\n";
        case 2: return "\"EventMessageFile\"=" + RegistryString(libraryPath) + "\n";
        default: return "\"TypesSupported\"=dword:00000007\n";
    }
}

// The event log's System key, and below it the source key when `present`, holding the values whose
// bit is set in `values` (bit i: kSourceValues[i]) and, with `extras`, a foreign value and a subkey.
inline std::string SourceState(bool present, unsigned values, bool extras, const std::string& libraryPath) {
    std::string document = std::string("[") + kEventLogSystem + "]\n\"Sources\"=\"kept\"\n";
    if (!present) return document;
    document += std::string("[") + kSourceKey + "]\n";
    for (int i = 0; i < 4; ++i) {
        if (values & (1u << i)) document += SourceValueLine(i, libraryPath);
    }
    if (extras) {
        document += "\"Extra\"=\"stale\"\n";
        document += std::string("[") + kSourceKey + "\\Parameters]\n\"Level\"=dword:00000002\n";
        document += std::string("[") + kSourceKey + "\\Parameters\\Deep]\n";
    }
    return document;
}

// Empties the registry and imports `document` (registry-editor text without its header line).
inline void LoadRegistry(const std::string& document) {
    host::ResetRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegistryText(kHeader + document, &error)) << error << "\n" << document;
}

// The canonical export of a registry holding just `document`; leaves that registry behind.
inline std::string Canonical(const std::string& document) {
    LoadRegistry(document);
    return host::ExportRegistryText();
}

// True when the source key is absent, or holds all four values as registering writes them: the two
// states an event log may meet. Anything else is a half-written source.
inline bool SourceAbsentOrComplete(const std::string& libraryPath) {
    const std::string source = host::ExportRegistryText(kSourceKey);
    if (source.find(std::string("[") + kSourceKey + "]") == std::string::npos) return true;
    for (int i = 0; i < 4; ++i) {
        if (source.find(SourceValueLine(i, libraryPath)) == std::string::npos) return false;
    }
    return true;
}

// Runs the registration script as the library does: the standard substitutions, then the script text.
inline platform::HRESULT RunRegistrationText(const std::u16string& script, const std::u16string& libraryPath,
                                             bool registerMode) {
    CRegObject registrar;
    // The script quotes the path, so each apostrophe goes in doubled.
    std::u16string doubled;
    for (const char16_t unit : libraryPath) {
        doubled += unit;
        if (unit == u'\'') doubled += unit;
    }
    platform::HRESULT hr = registrar.AddSubstitution(u"APPID", u"");
    if (platform::Failed(hr)) return hr;
    if (platform::Failed(registrar.AddSubstitution(u"Module", doubled.c_str()))) return platform::E_OUTOFMEMORY;
    if (platform::Failed(registrar.AddSubstitution(u"Module_Raw", doubled.c_str()))) return platform::E_OUTOFMEMORY;
    return registrar.RunScriptText(script.c_str(), registerMode);
}

inline std::string Hex(platform::HRESULT hr) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<unsigned>(hr);
    return text.str();
}

}  // namespace reliability
