// Shared helpers of the engine tests: cursor placement, registry fixtures and the canonical export.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/script_runner.h"
#include "platform/host/host_control.h"

// Befriended by CRegScriptRunner: reads tokens from a text of the test's own.
struct ScriptRunnerTestAccess {
    static void PlaceCursor(CRegScriptRunner& runner, const char16_t* text) { runner.cursor = text; }
    static constexpr int MaxBlockDepth() { return kMaxBlockDepth; }
};

namespace engine_test {

inline constexpr char kRegistryHeader[] = "Windows Registry Editor Version 5.00\n\n";

// Empties the registry and imports `document` (registry-editor text without its header line).
inline void LoadRegistry(const std::string& document) {
    host::ResetRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegistryText(kRegistryHeader + document, &error)) << error << "\n" << document;
}

// The canonical export of a registry holding just `document`; leaves that registry behind.
inline std::string Canonical(const std::string& document) {
    LoadRegistry(document);
    return host::ExportRegistryText();
}

// Compares the registry now with the one `expected` describes; resets the registry to do so.
inline void ExpectRegistry(const std::string& expected, const std::string& context) {
    const std::string actual = host::ExportRegistryText();
    const std::string wanted = Canonical(expected);
    EXPECT_EQ(actual, wanted) << context << "\nACTUAL:\n" << actual << "EXPECTED:\n" << wanted;
}

}  // namespace engine_test
