// The allocation cases: heap and task-allocator blocks of one registration and of its steps, and of
// walks whose values fit the fixed buffers or do not.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "bench/allocation_counter.h"
#include "bench/bench_cases.h"
#include "bench/script_generators.h"
#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "module/registration.h"
#include "platform/host/host_control.h"

namespace bench {
namespace {

// Each char becomes one UTF-16 unit with no decoding, so the input must be pure ASCII.
std::u16string Widened(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A file that cannot be opened gives the same empty string as an empty file; the check for the DLL
// relies on this.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return file ? std::string(std::istreambuf_iterator<char>(file), {}) : std::string();
}

std::string Win64DllPath() {
    const char* fromEnvironment = std::getenv("VORLEN_WIN64_DLL");
    // The environment variable wins whenever it is set, even to an empty string; the build-tree
    // path is used only when it is absent.
    return fromEnvironment != nullptr ? fromEnvironment
                                      : std::string(VORLEN_SOURCE_DIR) + "/build/win64/module/VorlenEventLogMessages.dll";
}

struct Case {
    std::string what;
    std::string expectation;
    std::uint64_t expectedEngineHeap;
    std::uint64_t expectedTaskBlocks;
    std::function<bool()> run;  // false: the case could not run as meant
    bool eitherAllocator = false;  // the expected blocks may come from the heap or the task allocator
};

// Runs one case against a freshly reset registry, so keys left by an earlier case cannot change
// its counts. The blocks it obtains are compared with the expectation exactly: one too few fails
// just as one too many does.
AllocationRow Measure(const Case& entry) {
    host::ResetRegistry();
    AllocationRow row;
    row.what = entry.what;
    row.expectation = entry.expectation;
    // The window opens after the two strings are copied into the row, because those copies may
    // take heap blocks that would be charged to the case. For the same reason the notes are
    // written only after Take().
    AllocationWindow window;
    const bool ran = entry.run();
    const AllocationWindow::Counts counts = window.Take();
    row.engineHeap = counts.callerHeap;
    row.taskBlocks = counts.taskBlocks;
    row.hostHeap = counts.platformHeap;
    // With eitherAllocator only the sum has to match: for an expected 200 + 0, a run with 150 heap
    // and 50 task blocks passes. Otherwise each figure must match on its own.
    row.ok = ran && (entry.eitherAllocator
                         ? counts.callerHeap + counts.taskBlocks == entry.expectedEngineHeap + entry.expectedTaskBlocks
                         : counts.callerHeap == entry.expectedEngineHeap && counts.taskBlocks == entry.expectedTaskBlocks);
    if (!ran) row.note = "did not run as meant";
    // An open handle fails the row even when its counts are right, and this note replaces an
    // earlier one.
    if (host::OpenHandleCount() != 0) {
        row.ok = false;
        row.note = "handles left open";
    }
    return row;
}

}  // namespace

std::vector<AllocationRow> RunAllocationReport() {
    const std::u16string script = Widened(ReadFile(std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt"));
    const std::u16string modulePath = kBenchModulePath;
    const std::string dllPath = Win64DllPath();
    const bool haveDll = !ReadFile(dllPath).empty();
    const std::u16string dllPath16 = host::Utf16FromUtf8(dllPath);
    const std::u16string keyEntries = KeyEntryScript(1000, TreeShape::Wide);
    const std::u16string smallValues = AllTypesScript(100, false);
    const std::u16string largeValues = AllTypesScript(100, true);
    // The leading "X " is there to make RunScript fail early, which leaves the rest of the text
    // for the token-reading case to go through.
    const std::u16string tokenText = u"X " + KeyEntryScript(20000, TreeShape::Wide);

    // The expanded registration script, made outside the windows that measure the walk alone.
    std::u16string expanded;
    {
        // If a step here fails, expanded stays empty, and the register walk below reports that it
        // did not run instead of passing on an empty script.
        CRegObject registrar;
        CRegScriptRunner runner(&registrar);
        char16_t* text = nullptr;
        if (platform::Succeeded(AddRegistrationSubstitutions(registrar, modulePath.c_str())) &&
            platform::Succeeded(runner.ExpandScript(script.c_str(), &text))) {
            expanded = text;
        }
        platform::CoTaskMemFree(text);
    }
    // Filled once, outside the windows, so that the expansion case is charged for its text alone
    // and not for the 12 substitution blocks. A failure here gives up the whole report and returns
    // no rows.
    CRegObject filled;
    if (AddRegistrationSubstitutions(filled, modulePath.c_str()) != platform::S_OK) return {};
    // Allocated ahead of the cases; inside the token case this buffer would show up as an engine
    // heap block.
    auto token = std::make_unique<char16_t[]>(kTokenUnits);
    // The runner gets no registrar, as the texts walked here need no substitutions. Only S_OK
    // passes, so another success code counts as a failed run.
    auto walk = [](const std::u16string& text, bool registerMode) {
        CRegScriptRunner runner(nullptr);
        return runner.RunScript(text.c_str(), registerMode) == platform::S_OK;
    };
    // The unregister walk runs only if the register walk succeeded. Its blocks fall in the same
    // window, so the expectation covers both.
    auto registerThenUnregister = [walk](const std::u16string& text) {
        return walk(text, true) && walk(text, false);
    };

    // The lambdas capture the locals above by reference, so the list must not outlive this
    // function. The order matters too: the DLL case has to stay at index 5, where its note is set
    // below.
    const std::vector<Case> cases = {
        {"3 substitutions (APPID, Module, Module_Raw)", "12 task blocks: name, value, two slots each", 0, 12,
         [&] {
             // Three substitutions at four blocks each make the 12. The registrar is destroyed
             // inside the case, but the window counts blocks obtained, so releasing them does not
             // lower the figure.
             CRegObject registrar;
             return AddRegistrationSubstitutions(registrar, modulePath.c_str()) == platform::S_OK;
         }},
        {"expansion of the registration script", "1 task block: the expanded text", 0, 1,
         [&] {
             CRegScriptRunner runner(&filled);
             char16_t* text = nullptr;
             const bool ok = runner.ExpandScript(script.c_str(), &text) == platform::S_OK;
             platform::CoTaskMemFree(text);
             return ok;
         }},
        {"walk of the expanded registration script, register", "nothing", 0, 0,
         [&] { return !expanded.empty() && walk(expanded, true); }},
        {"walk of the expanded registration script, unregister", "nothing", 0, 0,
         [&] { return walk(expanded, true) && walk(expanded, false); }},
        {"one registration: substitutions + RunScriptText", "13 task blocks", 0, 13,
         [&] {
             CRegObject registrar;
             // The 13 blocks are the 12 of the substitutions plus one for the expanded text.
             return AddRegistrationSubstitutions(registrar, modulePath.c_str()) == platform::S_OK &&
                    registrar.RunScriptText(script.c_str(), true) == platform::S_OK;
         }},
        {"one registration from the win64 DLL's resource", "13 task blocks; loading the module is the host's", 0,
         13,
         [&] {
             if (!haveDll) return false;
             return RunModuleRegistration(dllPath16.c_str(), dllPath16.c_str(), kRegistrationScriptId, true) ==
                    platform::S_OK;
         }},
        {"walk of 1000 key entries, register + unregister", "nothing", 0, 0,
         [&] { return registerThenUnregister(keyEntries); }},
        {"walk of 100 entries, s/d/b/m values within 256 bytes", "nothing", 0, 0,
         [&] { return registerThenUnregister(smallValues); }},
        {"walk of 100 entries, b and m values over 256 bytes", "200 blocks: one per large value, register only", 200,
         0, [&] { return registerThenUnregister(largeValues); }, true},
        {"token reading of a 2 MB script", "nothing", 0, 0,
         [&] {
             CRegScriptRunner runner(nullptr);
             // The failure is expected: it shows that the walk stopped at the leading token. Any
             // other result means the loop below would not be reading the script as intended.
             if (runner.RunScript(tokenText.c_str(), true) != platform::DISP_E_EXCEPTION) return false;
             // ReadToken fails both at the end of the text and on a bad token. The cursor tells
             // them apart: only at the terminator has the whole script been read.
             while (platform::Succeeded(runner.ReadToken(token.get()))) {
             }
             return *runner.Cursor() == u'\0';
         }},
    };

    // One pass to let every lazy first-use allocation (symbol lookups, the key-delete entry) happen.
    for (const Case& entry : cases) static_cast<void>(Measure(entry));
    // These are the figures reported; the rows of the pass above are thrown away.
    std::vector<AllocationRow> rows;
    for (const Case& entry : cases) rows.push_back(Measure(entry));
    // Replaces the general "did not run as meant" with the reason; the row itself stays marked as
    // failed.
    if (!haveDll) rows[5].note = "no win64 DLL at " + dllPath + "; build the win64 preset";
    host::ResetRegistry();
    return rows;
}

}  // namespace bench
