// Shared by the reliability tests: the registration script and its standard substitutions, registry
// states of the event source, and the checks every faulted run must pass.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/support/registry_fixture.h"

namespace reliability {

inline constexpr const auto& kHeader = test_support::kRegistryHeader;
using test_support::Canonical;
using test_support::kEventLogSystem;
using test_support::kSourceKey;
using test_support::kSourceKey16;
using test_support::kSourceValues;
using test_support::LoadRegistry;
using test_support::RegistryString;
using test_support::SourceValueLine;

// The registration script the library carries, as UTF-16 (it is plain ASCII).
inline std::u16string RegistrationScript() {
    std::ifstream file(VORLEN_REGISTRATION_SCRIPT, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return std::u16string(bytes.begin(), bytes.end());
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
