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
#include "module/registration.h"

namespace bench {
namespace {

// The two sizes every text is measured at: one that stays in the L2 cache, and one far beyond the
// last-level cache, where the copy and the engine both wait for memory.
struct TextSize {
    const char* name;
    std::size_t units;
    double minSeconds;
    int repetitions;
};
constexpr TextSize kSizes[] = {
    {"l2", 128 * 1024, 0.05, 7},             // 256 KiB of UTF-16
    {"beyond", 32 * 1024 * 1024, 0.2, 5},    // 64 MiB of UTF-16
};

struct Text {
    std::string name;  // kind/size
    std::u16string units;
    bool tokens;  // read as tokens
    bool expand;  // expanded
};

// The number of tokens of `text`, read once outside the timed loops.
std::size_t TokenCount(const std::u16string& text) {
    const std::u16string prefixed = u"X " + text;
    CRegScriptRunner runner(nullptr);
    if (runner.RunScript(prefixed.c_str(), true) != platform::DISP_E_EXCEPTION) return 0;
    auto token = std::make_unique<char16_t[]>(kTokenUnits);
    std::size_t tokens = 0;
    while (platform::Succeeded(runner.ReadToken(token.get()))) ++tokens;
    return tokens;
}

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
    if (AddRegistrationSubstitutions(registrar, kBenchModulePath) != platform::S_OK) {
        state.SkipWithError("the registration substitutions were not stored");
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
    std::vector<TextCase> cases;
    for (const TextSize& size : kSizes) {
        const std::string suffix = std::string("/") + size.name;
        // ~110 units per key entry: the key-entry script of the walk cases.
        texts.push_back(std::make_unique<Text>(
            Text{"script" + suffix, KeyEntryScript(size.units / 110, TreeShape::Wide), true, true}));
        texts.push_back(std::make_unique<Text>(Text{"quoted" + suffix, LongQuotedTokens(size.units), true, false}));
        texts.push_back(std::make_unique<Text>(Text{"placeholders" + suffix, PlaceholderScript(size.units), false, true}));
        for (std::size_t i = texts.size() - 3; i < texts.size(); ++i) {
            const Text& text = *texts[i];
            const std::u16string* units = &text.units;
            const auto add = [&](const std::string& kind, void (*run)(benchmark::State&, const std::u16string*)) {
                benchmark::RegisterBenchmark((kind + "/" + text.name).c_str(), run, units)
                    ->MinTime(size.minSeconds)
                    ->Repetitions(size.repetitions)
                    ->UseRealTime();
            };
            add("copy", CopyText);
            if (text.tokens) add("tokens", ReadTokens);
            if (text.expand) add("expand", Expand);
            cases.push_back({text.name, text.units.size(), TokenCount(text.units)});
        }
    }
    return cases;
}

}  // namespace bench
