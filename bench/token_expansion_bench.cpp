// Token reading and expansion over megabyte scripts, each timed in turn with a plain copy of the same
// text, and the short table of their ratios with the goals each must meet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
// last-level cache, where the copy and the engine both wait for memory. Each case runs `pairs` pairs
// of one timed copy pass and one timed engine pass; a copy pass in the cache is `copies` copies, so
// that it lasts long enough to be timed alone. In the cache each timed pass follows an untimed one of
// its own kind, so that each finds its own data where its previous pass left it (the other pass's
// data would otherwise push some of it out), as it would running alone.
struct TextSize {
    const char* name;
    std::size_t units;
    int pairs;
    int copies;
    bool warm;
};
constexpr TextSize kSizes[] = {
    {"l2", 128 * 1024, 301, 8, true},           // 256 KiB of UTF-16
    {"beyond", 32 * 1024 * 1024, 21, 1, false},  // 64 MiB of UTF-16
};
constexpr int kWarmupPairs = 3;

enum class Pass { Tokens, Expand };

struct Text {
    std::string kind;  // "script", "quoted", "placeholders"
    std::string size;  // "l2", "beyond"
    std::u16string units;
    std::size_t tokens = 0;
    int pairs = 0;
    int copies = 0;
    bool warm = false;
};

// At most this many times the copy's time (the key-entry tokens: the per-call floor's time per call,
// per token) in the L2 cache and beyond the last-level cache.
struct Goal {
    Pass pass;
    const char* kind;
    const char* against;  // "copy" or "floor"
    double inL2;
    double beyond;
};
constexpr Goal kGoals[] = {
    {Pass::Tokens, "script", "floor", 3.0, 3.0},
    {Pass::Tokens, "quoted", "copy", 8.0, 1.5},
    {Pass::Expand, "script", "copy", 5.0, 1.5},
    {Pass::Expand, "placeholders", "copy", 15.0, 3.0},
};

const Goal* GoalFor(Pass pass, const std::string& kind) {
    for (const Goal& goal : kGoals) {
        if (goal.pass == pass && kind == goal.kind) return &goal;
    }
    return nullptr;
}

const char* PassName(Pass pass) { return pass == Pass::Tokens ? "tokens" : "expand"; }

std::vector<std::unique_ptr<Text>>& Texts() {
    static std::vector<std::unique_ptr<Text>> texts;
    return texts;
}

double Seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The smallest token reader there can be: each call loads the cursor, reads one unit and stores the
// cursor back. Called through a pointer the compiler cannot see through, so no call is inlined.
struct FloorReader {
    const char16_t* cursor;
};
[[gnu::noinline]] bool FloorReadUnit(FloorReader* reader) {
    const char16_t* at = reader->cursor;
    const char16_t unit = *at;
    reader->cursor = at + 1;
    return unit != u'\0';
}
bool (*volatile floorRead)(FloorReader*) = FloorReadUnit;

// One call per token of the text.
std::size_t FloorPass(const Text& text) {
    FloorReader reader{text.units.c_str()};
    bool (*const read)(FloorReader*) = floorRead;
    std::size_t readUnits = 0;
    for (std::size_t call = 0; call < text.tokens; ++call) readUnits += read(&reader) ? 1 : 0;
    return readUnits;
}

// The runner's cursor is placed only by its own passes: RunScript reads the root name "X", finds no
// such root and stops with the cursor on the blank behind it, where the text proper begins. Returns
// the number of tokens read, or 0 when the reading went wrong.
std::size_t TokensPass(const std::u16string& prefixed, char16_t* token) {
    CRegScriptRunner runner(nullptr);
    if (runner.RunScript(prefixed.c_str(), true) != platform::DISP_E_EXCEPTION ||
        runner.Cursor() != prefixed.c_str() + 1) {
        return 0;
    }
    std::size_t tokens = 0;
    while (platform::Succeeded(runner.ReadToken(token))) ++tokens;
    return runner.Cursor() == prefixed.c_str() + prefixed.size() ? tokens : 0;
}

// 1 when the expansion succeeded (with the expanded text's length in `*units` if asked), 0 otherwise.
std::size_t ExpandPass(CRegObject& registrar, const std::u16string& text, std::size_t* units = nullptr) {
    CRegScriptRunner runner(&registrar);
    char16_t* expanded = nullptr;
    if (runner.ExpandScript(text.c_str(), &expanded) != platform::S_OK) return 0;
    if (units != nullptr) *units = std::char_traits<char16_t>::length(expanded);
    benchmark::DoNotOptimize(expanded);
    platform::CoTaskMemFree(expanded);
    return 1;
}

// The median and quartiles of `values` (reordered).
struct Spread {
    double q1;
    double median;
    double q3;
};
Spread Quartiles(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        const double position = fraction * static_cast<double>(values.size() - 1);
        const auto below = static_cast<std::size_t>(position);
        const std::size_t above = std::min(below + 1, values.size() - 1);
        const double weight = position - static_cast<double>(below);
        return values[below] * (1 - weight) + values[above] * weight;
    };
    return {at(0.25), at(0.5), at(0.75)};
}

// Copy, engine, copy, engine, ...: each pair's ratio is taken under the same load on the machine, and
// the median of the ratios is reported with its quartiles. The key-entry token case times the per-call
// floor in each pair too.
void TimePairs(benchmark::State& state, const Text* text, Pass pass) {
    std::vector<char16_t> destination(text->units.size() + 1);
    const std::size_t bytes = (text->units.size() + 1) * sizeof(char16_t);
    const std::u16string prefixed = pass == Pass::Tokens ? u"X " + text->units : std::u16string();
    auto token = std::make_unique<char16_t[]>(kTokenUnits);
    CRegObject registrar;
    if (pass == Pass::Expand && AddRegistrationSubstitutions(registrar, kBenchModulePath) != platform::S_OK) {
        state.SkipWithError("the registration substitutions were not stored");
        return;
    }
    const bool withFloor = pass == Pass::Tokens && std::string(GoalFor(pass, text->kind)->against) == "floor";
    std::vector<double> copyRatios;
    std::vector<double> floorRatios;
    std::vector<double> copySeconds;
    std::vector<double> engineSeconds;
    std::vector<double> floorSeconds;
    std::size_t result = 0;
    const auto pair = [&]() -> bool {
        using Clock = std::chrono::steady_clock;
        const auto copyText = [&]() {
            std::memcpy(destination.data(), text->units.c_str(), bytes);
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        };
        const auto engine = [&]() {
            return pass == Pass::Tokens ? TokensPass(prefixed, token.get()) : ExpandPass(registrar, text->units);
        };
        if (text->warm) copyText();
        const Clock::time_point start = Clock::now();
        for (int copy = 0; copy < text->copies; ++copy) copyText();
        const Clock::time_point copied = Clock::now();
        if (text->warm) static_cast<void>(engine());
        const Clock::time_point engineStart = Clock::now();
        result = engine();
        const Clock::time_point engineDone = Clock::now();
        double floor = 0;
        if (withFloor) {
            if (text->warm) benchmark::DoNotOptimize(FloorPass(*text));
            const Clock::time_point floorStart = Clock::now();
            benchmark::DoNotOptimize(FloorPass(*text));
            floor = Seconds(Clock::now() - floorStart);
        }
        if (result == 0) return false;
        const double copyTime = Seconds(copied - start) / text->copies;
        const double engineTime = Seconds(engineDone - engineStart);
        copySeconds.push_back(copyTime);
        engineSeconds.push_back(engineTime);
        copyRatios.push_back(engineTime / copyTime);
        if (withFloor) {
            floorSeconds.push_back(floor);
            floorRatios.push_back(engineTime / floor);
        }
        return true;
    };
    for (int warmup = 0; warmup < kWarmupPairs; ++warmup) static_cast<void>(pair());
    copyRatios.clear();
    floorRatios.clear();
    copySeconds.clear();
    engineSeconds.clear();
    floorSeconds.clear();
    for (auto _ : state) {
        if (!pair()) {
            state.SkipWithError(pass == Pass::Tokens ? "token reading did not read the whole text"
                                                     : "ExpandScript failed");
            return;
        }
    }
    const auto units = static_cast<double>(text->units.size());
    const Spread ratio = Quartiles(copyRatios);
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_q1"] = ratio.q1;
    state.counters["ratio_q3"] = ratio.q3;
    state.counters["copy_units_per_second"] = units / Quartiles(copySeconds).median;
    state.counters["engine_units_per_second"] = units / Quartiles(engineSeconds).median;
    if (text->tokens > 0) {
        state.counters["ns_per_token"] = 1e9 * Quartiles(engineSeconds).median / static_cast<double>(text->tokens);
    }
    if (withFloor) {
        const Spread floorRatio = Quartiles(floorRatios);
        state.counters["floor_ratio"] = floorRatio.median;
        state.counters["floor_ratio_q1"] = floorRatio.q1;
        state.counters["floor_ratio_q3"] = floorRatio.q3;
        state.counters["floor_ns_per_call"] = 1e9 * Quartiles(floorSeconds).median / static_cast<double>(text->tokens);
    }
    if (pass == Pass::Expand) {
        std::size_t expandedUnits = 0;
        static_cast<void>(ExpandPass(registrar, text->units, &expandedUnits));
        state.counters["expanded_units"] = static_cast<double>(expandedUnits);
    }
}

// The number of tokens of `text`, read once outside the timed loops.
std::size_t TokenCount(const std::u16string& text) {
    auto token = std::make_unique<char16_t[]>(kTokenUnits);
    return TokensPass(u"X " + text, token.get());
}

std::string CaseName(Pass pass, const Text& text) { return std::string(PassName(pass)) + "/" + text.kind + "/" + text.size; }

const char* Verdict(double figure, double goal) {
    if (figure < 0 || goal < 0) return "";
    return figure <= goal ? "meets" : "MISSES";
}

}  // namespace

void RegisterTokenExpansionBenchmarks() {
    auto& texts = Texts();
    for (const TextSize& size : kSizes) {
        const auto add = [&](std::string kind, std::u16string units, bool tokens) {
            texts.push_back(std::make_unique<Text>(Text{std::move(kind), size.name, std::move(units), 0, size.pairs, size.copies, size.warm}));
            Text& text = *texts.back();
            text.tokens = tokens ? TokenCount(text.units) : 0;
        };
        // ~110 units per key entry: the key-entry script of the walk cases.
        add("script", KeyEntryScript(size.units / 110, TreeShape::Wide), true);
        add("quoted", LongQuotedTokens(size.units), true);
        add("placeholders", PlaceholderScript(size.units), false);
    }
    for (const Pass pass : {Pass::Tokens, Pass::Expand}) {
        for (const auto& text : texts) {
            if (GoalFor(pass, text->kind) == nullptr) continue;
            benchmark::RegisterBenchmark(("pairs/" + CaseName(pass, *text)).c_str(), TimePairs, text.get(), pass)
                ->Iterations(text->pairs)
                ->Repetitions(1)
                ->UseRealTime();
        }
    }
}

void PrintTokenExpansionTable(const CounterLookup& counter) {
    std::printf("Token reading and expansion, each pass timed in turn with a copy of the same text (%d pairs in\n"
                "the L2 cache, %d beyond; l2: a text of 256 KiB, beyond: 64 MiB). copy and engine: millions of\n"
                "UTF-16 units per second; ratio: the median of the pairs' engine time / copy time, with its\n"
                "quartiles; the floor: one call per token that only loads the cursor, reads a unit, stores it back\n",
                kSizes[0].pairs, kSizes[1].pairs);
    std::printf("  %-26s %7s %9s %8s %9s %8s %15s %6s  %s\n", "case", "units", "copy", "engine", "ns/token", "ratio",
                "quartiles", "goal", "");
    for (const Pass pass : {Pass::Tokens, Pass::Expand}) {
        for (const auto& text : Texts()) {
            const Goal* goal = GoalFor(pass, text->kind);
            if (goal == nullptr) continue;
            const std::string name = CaseName(pass, *text);
            const std::string run = "pairs/" + name;
            const double ratio = counter(run, "ratio");
            if (ratio < 0) continue;
            const bool inL2 = text->size == "l2";
            const double copyGoal = std::string(goal->against) == "copy" ? (inL2 ? goal->inL2 : goal->beyond) : -1;
            const double nsPerToken = counter(run, "ns_per_token");
            char perToken[16] = "-";
            if (nsPerToken >= 0) std::snprintf(perToken, sizeof perToken, "%.2f", nsPerToken);
            char quartiles[32];
            std::snprintf(quartiles, sizeof quartiles, "%.2f-%.2f", counter(run, "ratio_q1"), counter(run, "ratio_q3"));
            char goalText[16] = "-";
            if (copyGoal >= 0) std::snprintf(goalText, sizeof goalText, "%.1fx", copyGoal);
            std::printf("  %-26s %6.2fM %9.0f %8.0f %9s %7.2fx %15s %6s  %s\n", name.c_str(),
                        static_cast<double>(text->units.size()) / 1e6, counter(run, "copy_units_per_second") / 1e6,
                        counter(run, "engine_units_per_second") / 1e6, perToken, ratio, quartiles, goalText,
                        Verdict(ratio, copyGoal));
            const double floorRatio = counter(run, "floor_ratio");
            if (floorRatio >= 0) {
                const double floorGoal = inL2 ? goal->inL2 : goal->beyond;
                std::snprintf(quartiles, sizeof quartiles, "%.2f-%.2f", counter(run, "floor_ratio_q1"),
                              counter(run, "floor_ratio_q3"));
                std::snprintf(goalText, sizeof goalText, "%.1fx", floorGoal);
                std::printf("  %-26s %7s %9s %8s %9.2f %7.2fx %15s %6s  %s\n", ("  against the floor"), "", "", "",
                            counter(run, "floor_ns_per_call"), floorRatio, quartiles, goalText,
                            Verdict(floorRatio, floorGoal));
            }
        }
    }
}

}  // namespace bench
