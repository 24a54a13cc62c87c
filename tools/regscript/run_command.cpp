// regscript run: expands and runs a script step by step as RunScriptText does, and says where in the
// unexpanded text a malformed script stopped the engine, and what the engine expected there.
#include <cstdio>
#include <memory>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tools/regscript/commands.h"
#include "tools/regscript/diagnostics.h"
#include "tools/regscript/registry_session.h"
#include "tools/regscript/results.h"
#include "stores/text_files.h"

namespace regscript {
namespace {

using namespace platform;

struct TaskMemoryFree {
    void operator()(char16_t* text) const { CoTaskMemFree(text); }
};
using ExpandedText = std::unique_ptr<char16_t, TaskMemoryFree>;

// RunScriptText, one step at a time, so that the runner's record of where a malformed script stopped
// can be read after each step, and the walk's places mapped back through the expansion's offsets.
HRESULT RunScriptSteps(CRegObject& registrar, const ScriptSource& script, bool registerMode,
                       RegistrySession& session) {
    CRegScriptRunner runner(&registrar);
    ExpansionOffsets offsets;
    runner.ObserveExpansion(&offsets);
    char16_t* expandedText = nullptr;
    session.BeginCalls();
    HRESULT hr = runner.ExpandScript(script.text.c_str(), &expandedText);
    const ExpandedText expanded(expandedText);
    if (Failed(hr)) {
        session.EndCalls();
        if (runner.Stop().expected != ScriptExpectation::None) {
            ReportExpansionStop(script.displayName, script.text, runner.Stop());
        }
        return hr;
    }
    hr = runner.RunScript(expanded.get(), registerMode);
    session.EndCalls();
    if (Failed(hr) && runner.Stop().expected != ScriptExpectation::None) {
        ReportWalkStop(script.displayName, script.text, expanded.get(), offsets, runner.Stop());
    } else if (Failed(hr) && !session.FirstRefusal().empty()) {
        std::fprintf(stderr, "regscript: %s: the run failed at %s\n", script.displayName.c_str(),
                     session.FirstRefusal().c_str());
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
    if (Failed(hr)) {
        std::fprintf(stderr, "regscript: the substitutions given by --define cannot be added\n");
    } else {
        hr = RunScriptSteps(registrar, script, !invocation.unregister, session);
    }
    if (!session.Conclude(error)) {
        return FailAfterRun(hr, error);
    }
    return FinishWith(hr);
}

}  // namespace regscript
