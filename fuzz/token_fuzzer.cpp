// Fuzz target: reads every token of arbitrary UTF-16 text and compares each read with the reference
// model of the token rules that the engine tests use too (cursor, token, result), so a crash, an
// overrun or a divergence stops the fuzzer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runner/script_runner.h"
#include "fuzz/fuzz_text.h"
#include "platform/win_api.h"
#include "tests/support/script_reference_model.h"

// Befriended by CRegScriptRunner: reads tokens from a text of the caller's own.
struct ScriptRunnerTestAccess {
    static void PlaceCursor(CRegScriptRunner& runner, const char16_t* text) { runner.cursor = text; }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = fuzz::TextFromBytes(data, size);
    const char16_t* const begin = text.c_str();
    const char16_t* const end = begin + text.size();

    CRegScriptRunner runner(nullptr);
    ScriptRunnerTestAccess::PlaceCursor(runner, begin);
    const char16_t* modelCursor = begin;
    // One unit past the buffer: a read that writes there has overrun it.
    static char16_t buffer[kTokenUnits + 1];
    std::u16string modelToken;
    for (;;) {
        const char16_t* before = runner.Cursor();
        buffer[kTokenUnits] = u'\xFFFF';
        const platform::HRESULT hr = runner.ReadToken(buffer);
        const bool modelRead = script_model::ReadToken(modelCursor, modelToken) == platform::S_OK;
        fuzz::Check(buffer[kTokenUnits] == u'\xFFFF', "ReadToken wrote past its buffer");
        fuzz::Check(runner.Cursor() >= begin && runner.Cursor() <= end, "cursor left the text");
        fuzz::Check(runner.Cursor() == modelCursor, "cursor differs from the token rules");
        if (!modelRead) {
            fuzz::Check(hr == platform::DISP_E_EXCEPTION, "a failed read did not return DISP_E_EXCEPTION");
            const ScriptStop& stop = runner.Stop();
            fuzz::Check(stop.at == runner.Cursor() && stop.found.end == runner.Cursor() && stop.found.begin >= before &&
                            stop.found.begin <= stop.found.end,
                        "a failed read did not record where it stopped");
            break;
        }
        fuzz::Check(hr == platform::S_OK, "a read the rules allow failed");
        fuzz::Check(runner.Cursor() > before, "a successful read did not move the cursor");
        fuzz::Check(std::u16string(buffer) == modelToken, "token differs from the token rules");
    }
    return 0;
}
