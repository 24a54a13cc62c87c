// Shared helpers of the engine tests: cursor placement, registry fixtures and the canonical export.
#pragma once

#include <string>

#include "engine/runner/script_runner.h"
#include "tests/support/registry_fixture.h"

// Befriended by CRegScriptRunner: reads tokens from a text of the test's own.
struct ScriptRunnerTestAccess {
    static void PlaceCursor(CRegScriptRunner& runner, const char16_t* text) { runner.cursor = text; }
    static constexpr int MaxBlockDepth() { return kMaxBlockDepth; }
};

namespace engine_test {

using test_support::Canonical;
using test_support::ExpectRegistry;
using test_support::kRegistryHeader;
using test_support::LoadRegistry;

// One run of a script: registry before, script, mode -> HRESULT, registry after.
struct WalkRow {
    const char* what;
    std::string before;
    std::u16string script;
    bool registerMode;
    platform::HRESULT result;
    std::string after;
};

}  // namespace engine_test
