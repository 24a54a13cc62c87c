// Generated malformed scripts, from the token fuzzer's dictionary: every stop on a malformed script
// carries what the engine expected, and regscript's location line points where the engine stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

// Parity of the index picks the mode, so 150 scripts register and 150 unregister; the closing
// check wants at least 101 of them malformed.
constexpr int kScripts = 300;
constexpr char kModulePath[] = "C:\\x\\it''s.dll";

// The dictionary's entries that a script file can hold: ASCII without NUL.
std::vector<std::string> DictionaryPieces() {
    // A dictionary that cannot be opened yields no lines and so an empty list, which the test's
    // size assertion catches.
    std::ifstream file(std::string(VORLEN_SOURCE_DIR) + "/fuzz/regscript.dict");
    std::vector<std::string> pieces;
    for (std::string line; std::getline(file, line);) {
        // Only lines quoted from first to last character count, which drops comments and blank
        // lines. The size test comes first because front() needs a non-empty line and a lone quote
        // would pass as both ends.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        std::string piece;
        bool usable = true;
        for (std::size_t i = 1; i + 1 < line.size(); ++i) {
            if (line[i] != '\\') {
                piece += line[i];
                continue;
            }
            // The increment steps onto the character after the backslash. For \x41 with the
            // backslash at 1, i becomes 2, the digits are read at 3 and 4, and adding 2 leaves i
            // on the last digit for the loop to step past.
            if (line[++i] == 'x') {
                const int unit = std::stoi(line.substr(i + 1, 2), nullptr, 16);
                // One bad unit drops the whole piece: a NUL would end the script early where it is
                // passed as a C string, and a byte from 0x80 up would break the one-byte-per-unit
                // widening in RunInProcess.
                usable = usable && unit != 0 && unit < 0x80;
                piece += static_cast<char>(unit);
                i += 2;
            } else {
                piece += line[i];
            }
        }
        if (usable) pieces.push_back(piece);
    }
    return pieces;
}

// A well-formed script cut short, or with a dictionary piece put in at a random place, or pieces alone.
std::string GeneratedScript(std::mt19937& random, const std::vector<std::string>& pieces) {
    static const std::string kWellFormed =
        "HKCU\n{\n\tNoRemove K\n\t{\n\t\tval X = s '%MODULE_RAW%'\n\t\tForceRemove F = d '4' { val B = b '1f' }\n"
        "\t\tDelete D\n\t\tM = m 'a\\0b'\n\t}\n}\n";
    // Draws from 0 to count - 1. A count of 0 would wrap to the largest size_t, so the piece list
    // must not be empty.
    const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    switch (pick(3)) {
        // The length drawn is below the full size, so the result may be empty but is never the
        // whole script.
        case 0: return kWellFormed.substr(0, pick(kWellFormed.size()));
        case 1: {
            std::string script = kWellFormed;
            // One or two insertions; the second draws its place in the already lengthened script,
            // so it can split the first piece.
            for (std::size_t edits = 1 + pick(2); edits > 0; --edits) {
                script.insert(pick(script.size() + 1), pieces[pick(pieces.size())]);
            }
            return script;
        }
        default: {
            std::string script;
            for (std::size_t count = 1 + pick(12); count > 0; --count) {
                // About one piece in three gets no space after it, so that neighbouring tokens run
                // together.
                script += pieces[pick(pieces.size())] + (pick(3) == 0 ? "" : " ");
            }
            return script;
        }
    }
}

// The script offset of an expanded offset, from the substitutions the expansion reported.
class Offsets final : public IExpansionObserver {
public:
    void Substituted(const ExpansionSubstitution& substitution) override { substitutions.push_back(substitution); }
    // An offset inside substituted text maps to the start of its placeholder; one after it moves
    // by the difference in length. With 12 script units at 35 replaced by 14, expanded 40 gives 35
    // and expanded 60 gives 58.
    std::size_t Source(std::size_t at) const {
        std::ptrdiff_t shift = 0;
        for (const ExpansionSubstitution& s : substitutions) {
            // Stopping here relies on the substitutions being stored in ascending expanded order.
            if (at < s.expandedOffset) break;
            if (at < s.expandedOffset + s.expandedUnits) return s.sourceOffset;
            // Assigned, not added: both ends are absolute offsets, so the difference already
            // includes the earlier substitutions.
            shift = static_cast<std::ptrdiff_t>(s.sourceOffset + s.sourceUnits) -
                    static_cast<std::ptrdiff_t>(s.expandedOffset + s.expandedUnits);
        }
        return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + shift);
    }

private:
    std::vector<ExpansionSubstitution> substitutions;
};

// "LINE:COLUMN" of `offset` in an ASCII text.
std::string LineColumn(const std::string& text, std::size_t offset) {
    // Both numbers count from 1 and a tab is one column. In "a\nb", offset 1 gives 1:2 and offset
    // 2 gives 2:1; an offset past the end gives the end's position.
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

struct EngineRun {
    platform::HRESULT result;
    bool recorded;
    std::string location;  // where the record points in the script, when there is one
};

// The run the tool makes, in this process against a fresh registry: expansion, then the walk.
EngineRun RunInProcess(const std::string& script, bool registerMode) {
    host::ResetRegistry();
    const std::u16string text(script.begin(), script.end());
    CRegObject registrar;
    EXPECT_EQ(registrar.AddSubstitution(u"APPID", u""), platform::S_OK);
    EXPECT_EQ(registrar.AddSubstitution(u"Module", host::Utf16FromUtf8(kModulePath).c_str()), platform::S_OK);
    EXPECT_EQ(registrar.AddSubstitution(u"Module_Raw", host::Utf16FromUtf8(kModulePath).c_str()), platform::S_OK);
    CRegScriptRunner runner(&registrar);
    Offsets offsets;
    runner.ObserveExpansion(&offsets);
    char16_t* expanded = nullptr;
    EngineRun run{runner.ExpandScript(text.c_str(), &expanded), false, {}};
    if (platform::Failed(run.result)) {
        run.recorded = runner.Stop().expected != ScriptExpectation::None;
        if (run.recorded) run.location = LineColumn(script, static_cast<std::size_t>(runner.Stop().at - text.c_str()));
        return run;
    }
    run.result = runner.RunScript(expanded, registerMode);
    const ScriptStop stop = runner.Stop();
    run.recorded = platform::Failed(run.result) && stop.expected != ScriptExpectation::None;
    if (run.recorded) {
        EXPECT_EQ(stop.at, runner.Cursor());
        // A text that ended inside a block is shown at that block's opening brace.
        const char16_t* shownAt = stop.miss == ScriptMiss::UnclosedBlock ? stop.openBrace : stop.at;
        run.location = LineColumn(script, offsets.Source(static_cast<std::size_t>(shownAt - expanded)));
    }
    platform::CoTaskMemFree(expanded);
    host::ResetRegistry();
    return run;
}

class GeneratedScripts : public test_support::FreshRegistryTest<> {};

TEST_F(GeneratedScripts, EveryMalformedStopIsRecordedAndLocatedWhereTheEngineStopped) {
    const std::vector<std::string> pieces = DictionaryPieces();
    // Also guards GeneratedScript, which cannot draw from an empty list.
    ASSERT_GT(pieces.size(), 20u);
    // The fixed seed makes a failure repeatable with the same build; how the distribution maps its
    // draws is up to the standard library.
    std::mt19937 random(14);
    const ScratchFolder folder;
    int malformed = 0;
    for (int i = 0; i < kScripts; ++i) {
        const std::string script = GeneratedScript(random, pieces);
        const bool registerMode = i % 2 == 0;
        SCOPED_TRACE(testing::Message() << (registerMode ? "register" : "unregister") << " of:\n" << script);
        const EngineRun engine = RunInProcess(script, registerMode);
        // Every malformed script fails with DISP_E_EXCEPTION, and each such stop says what was expected.
        if (engine.result == platform::DISP_E_EXCEPTION) {
            EXPECT_TRUE(engine.recorded);
            ++malformed;
        }
        const std::string file = folder.Write("script.txt", script);
        std::vector<std::string> arguments{"run"};
        if (!registerMode) arguments.push_back("--unregister");
        for (const std::string& define : std::vector<std::string>{"APPID=", std::string("Module=") + kModulePath,
                                                                  std::string("Module_Raw=") + kModulePath}) {
            arguments.insert(arguments.end(), {"--define", define});
        }
        arguments.push_back(file);
        const ToolResult tool = RunTool(arguments);
        const std::vector<std::string> lines = tool.LinesBeforeResult();
        // A run without a record, successful or not, must print nothing ahead of its result line.
        if (!engine.recorded) {
            EXPECT_TRUE(lines.empty()) << tool.err;
            continue;
        }
        // Fatal, because the next check indexes the first line.
        ASSERT_EQ(lines.size(), 1u) << tool.err;
        // rfind with position 0 tests only for a prefix, so the wording after "expected" is left
        // open.
        EXPECT_EQ(lines[0].rfind(file + ":" + engine.location + ": expected ", 0), 0u) << lines[0];
    }
    // The generator must reach malformed scripts often enough to mean something.
    EXPECT_GT(malformed, kScripts / 3);
}

}  // namespace
}  // namespace regscript_test
