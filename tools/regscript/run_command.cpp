// regscript run: expands and runs a script step by step as RunScriptText does, and locates a malformed
// script's stop in the unexpanded text.
#include <memory>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tools/regscript/commands.h"
#include "tools/regscript/diagnostics.h"
#include "tools/regscript/expansion_map.h"
#include "tools/regscript/registry_session.h"
#include "tools/regscript/results.h"
#include "tools/regscript/script_diagnosis.h"
#include "tools/regscript/text_files.h"

namespace regscript {
namespace {

using namespace platform;

struct TaskMemoryFree {
    void operator()(char16_t* text) const { CoTaskMemFree(text); }
};
using ExpandedText = std::unique_ptr<char16_t, TaskMemoryFree>;

// Expansion failures are found by expanding once more with the same table.
void ReportExpansionFailure(const ScriptSource& script, const CSubstitutionTable& substitutions) {
    const ExpansionMap map = ExpandWithOrigins(script.text, substitutions);
    if (map.failureOffset) {
        ReportAt(script.displayName, script.text, *map.failureOffset, map.failure);
    }
}

// Where: the engine's cursor after RunScript, which the engine leaves at the place the failing pass
// stopped (after a register failure it puts the cursor back there once the unregister pass is done).
// What: the dry walk of script_diagnosis, which stops where the engine's walk stops and knows what it
// expected there. Should the two ever disagree, the engine's place stands, with a plain message.
void ReportWalkFailure(const ScriptSource& script, const CSubstitutionTable& substitutions, const char16_t* expanded,
                       const char16_t* stoppedAt, bool registerMode, const RegistrySession& session) {
    const ExpansionMap map = ExpandWithOrigins(script.text, substitutions);
    const std::size_t engineStop = static_cast<std::size_t>(stoppedAt - expanded);
    if (map.failureOffset || map.expanded != std::u16string_view(expanded)) {
        // Not expected: our expansion differs from the engine's. Point into the expanded text instead.
        const std::u16string expandedText(expanded);
        ReportAt(script.displayName + " (expanded)", expandedText, engineStop, "the walk stopped here");
        return;
    }
    KeyPresence keys = KeyPresence::FromExport(session.Before());
    const auto found = FindMalformation(map.expanded, registerMode, registerMode ? nullptr : &keys);
    if (!found || found->stop != engineStop) {
        ReportAt(script.displayName, script.text, map.OriginOf(engineStop), "the walk stopped here on a malformed entry");
        return;
    }
    std::string message = found->message;
    if (found->quoteStart) {
        message += " (the quote opened at " + LineColumn(script.text, map.OriginOf(*found->quoteStart)) + ")";
    }
    ReportAt(script.displayName, script.text, map.OriginOf(found->stop), message);
}

// RunScriptText, one step at a time, so that the runner's cursor can be read after the walk.
HRESULT RunScriptSteps(CRegObject& registrar, const ScriptSource& script, bool registerMode,
                       RegistrySession& session) {
    CRegScriptRunner runner(&registrar);
    char16_t* expandedText = nullptr;
    session.BeginCalls();
    HRESULT hr = runner.ExpandScript(script.text.c_str(), &expandedText);
    const ExpandedText expanded(expandedText);
    if (Failed(hr)) {
        session.EndCalls();
        if (hr == DISP_E_EXCEPTION || hr == E_FAIL) {
            ReportExpansionFailure(script, registrar.Substitutions());
        }
        return hr;
    }
    hr = runner.RunScript(expanded.get(), registerMode);
    session.EndCalls();
    if (hr == DISP_E_EXCEPTION) {
        ReportWalkFailure(script, registrar.Substitutions(), expanded.get(), runner.Cursor(), registerMode, session);
    }
    return hr;
}

}  // namespace

int RunCommand(const Invocation& invocation) {
    ScriptSource script;
    std::string error;
    if (!ReadScript(invocation.target, script, error)) {
        return FailUsage(error);
    }
    RegistrySession session(invocation.registry);
    if (!session.Prepare(error)) {
        return FailUsage(error);
    }
    CRegObject registrar;
    HRESULT hr = S_OK;
    for (const auto& [name, value] : invocation.defines) {
        hr = registrar.AddSubstitution(host::Utf16FromUtf8(name).c_str(), host::Utf16FromUtf8(value).c_str());
        if (Failed(hr)) {
            break;
        }
    }
    if (Succeeded(hr)) {
        hr = RunScriptSteps(registrar, script, !invocation.unregister, session);
    }
    if (!session.Conclude(error)) {
        return FailAfterRun(hr, error);
    }
    return FinishWith(hr);
}

}  // namespace regscript
