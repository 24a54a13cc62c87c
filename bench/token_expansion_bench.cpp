// Token reading and expansion over megabyte scripts, each beside a plain copy of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_cases.h"
#include "bench/script_generators.h"
#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"

namespace bench {
namespace {

constexpr std::size_t kTextUnits = 2'500'000;  // 5 MB of UTF-16
constexpr double kMinSeconds = 0.1;
constexpr int kRepetitions = 7;

struct Text {
    std::string name;
    std::u16string units;
    bool tokens;  // read as tokens
    bool expand;  // expanded
};

void CopyText(benchmark::State& state, const std::u16string* text) {
    std::vector<char16_t> destination(text->size() + 1);
    const std::size_t bytes = (text->size() + 1) * sizeof(char16_t);
    for (auto _ : state) {
        std::memcpy(destination.data(), text->c_str(), bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
}

// The runner's cursor is placed only by its own passes: RunScript reads the root name "X", finds no
// such root and stops with the cursor on the blank behind it, where the text proper begins.
void ReadTokens(benchmark::State& state, const std::u16string* text) {
    const std::u16string prefixed = u"X " + *text;
    auto token = std::make_unique<char16_t[]>(kTokenUnits);
    std::size_t tokens = 0;
    for (auto _ : state) {
        CRegScriptRunner runner(nullptr);
        if (runner.RunScript(prefixed.c_str(), true) != platform::DISP_E_EXCEPTION ||
            runner.Cursor() != prefixed.c_str() + 1) {
            state.SkipWithError("RunScript did not stop behind an unknown root name");
            return;
        }
        tokens = 0;
        while (platform::Succeeded(runner.ReadToken(token.get()))) ++tokens;
        if (runner.Cursor() != prefixed.c_str() + prefixed.size()) {
            state.SkipWithError("token reading stopped before the end of the text");
            return;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

void Expand(benchmark::State& state, const std::u16string* text) {
    CRegObject registrar;
    if (registrar.AddSubstitution(u"APPID", u"") != platform::S_OK ||
        registrar.AddSubstitution(u"Module", kBenchModulePath) != platform::S_OK ||
        registrar.AddSubstitution(u"Module_Raw", kBenchModulePath) != platform::S_OK) {
        state.SkipWithError("AddSubstitution failed");
        return;
    }
    std::size_t expandedUnits = 0;
    for (auto _ : state) {
        CRegScriptRunner runner(&registrar);
        char16_t* expanded = nullptr;
        if (runner.ExpandScript(text->c_str(), &expanded) != platform::S_OK) {
            state.SkipWithError("ExpandScript failed");
            return;
        }
        if (expandedUnits == 0) expandedUnits = std::char_traits<char16_t>::length(expanded);
        benchmark::DoNotOptimize(expanded);
        platform::CoTaskMemFree(expanded);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
    state.counters["expanded_units"] = static_cast<double>(expandedUnits);
}

std::vector<std::unique_ptr<Text>>& Texts() {
    static std::vector<std::unique_ptr<Text>> texts;
    return texts;
}

}  // namespace

std::vector<TextCase> RegisterTokenExpansionBenchmarks() {
    auto& texts = Texts();
    // ~110 units per key entry: the key-entry script of the walk cases, megabytes of it.
    texts.push_back(std::make_unique<Text>(Text{"script", KeyEntryScript(kTextUnits / 110, TreeShape::Wide), true, true}));
    texts.push_back(std::make_unique<Text>(Text{"quoted", LongQuotedTokens(kTextUnits), true, false}));
    texts.push_back(std::make_unique<Text>(Text{"placeholders", PlaceholderScript(kTextUnits), false, true}));
    std::vector<TextCase> cases;
    for (const auto& text : texts) {
        const std::u16string* units = &text->units;
        benchmark::RegisterBenchmark(("copy/" + text->name).c_str(), CopyText, units)->MinTime(kMinSeconds)->Repetitions(kRepetitions)->UseRealTime();
        if (text->tokens) {
            benchmark::RegisterBenchmark(("tokens/" + text->name).c_str(), ReadTokens, units)
                ->MinTime(kMinSeconds)->Repetitions(kRepetitions)
                ->UseRealTime();
        }
        if (text->expand) {
            benchmark::RegisterBenchmark(("expand/" + text->name).c_str(), Expand, units)
                ->MinTime(kMinSeconds)->Repetitions(kRepetitions)
                ->UseRealTime();
        }
        cases.push_back({text->name, text->units.size()});
    }
    return cases;
}

}  // namespace bench
