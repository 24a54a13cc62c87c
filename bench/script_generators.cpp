// Generators of large registry scripts and key trees: ASCII text built once, outside the timed loops.
#include "bench/script_generators.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {
namespace {

// Entries of a fan-out tree are numbered level by level: entry i has the children 10i + 1 to 10i +
// 10, so 0 has 1 to 10 and 1 has 11 to 20. Scripts and registry trees share this numbering, and
// each index below the count turns up exactly once.
constexpr std::size_t kFanout = 10;

// Widens byte by byte, one UTF-16 unit per char, which is right for ASCII only.
std::u16string Widened(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void AppendIndent(std::string& out, std::size_t depth) { out.append(depth, '\t'); }

void AppendLine(std::string& out, std::size_t depth, std::string_view text) {
    AppendIndent(out, depth);
    out.append(text);
    out.push_back('\n');
}

// `format` must hold exactly one %zu. Text past 63 characters is cut without a sign; the longest
// line built here, "val Name" with a 20-digit number, takes 55.
std::string Numbered(const char* format, std::size_t number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

// Opens the HKCU { NoRemove Bench { frame that every generated script lives in.
void OpenFrame(std::string& out) {
    // Leaves two braces open for CloseFrame to close, which is why entries start at depth 2.
    out.append("HKCU\n{\n\tNoRemove Bench\n\t{\n");
}

void CloseFrame(std::string& out) { out.append("\t}\n}\n"); }

// 0 ... count - 1 in the order of the shape: shuffled the same way in every run, in order otherwise.
std::vector<std::size_t> SiblingOrder(std::size_t count, TreeShape shape) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    if (shape != TreeShape::Shuffled) return order;
    // A fixed seed makes the shuffled order repeatable.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    // Fisher-Yates from the back: slot i - 1 swaps with one of the slots 0 to i - 1, so the result
    // stays a permutation. The shift drops the low bits of the generator, which repeat after short
    // periods.
    for (std::size_t i = count; i > 1; --i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::swap(order[i - 1], order[(state >> 33) % i]);
    }
    return order;
}

// `entries` is the total count and matters for Fanout10 only, where one call writes the entry and
// its whole subtree. The recursion is shallow: 10^6 entries make seven levels.
void AppendKeyEntry(std::string& out, std::size_t index, std::size_t entries, std::size_t depth, TreeShape shape) {
    AppendLine(out, depth, Numbered("K%07zu = s 'default'", index));
    AppendLine(out, depth, "{");
    AppendLine(out, depth + 1, Numbered("val Name = s 'value text of entry %zu'", index));
    AppendLine(out, depth + 1, Numbered("val Count = d '%zu'", index));
    if (shape == TreeShape::Fanout10) {
        // The second bound cuts off the last, partly filled parent: with 13 entries, entry 1 gets
        // only the children 11 and 12.
        for (std::size_t child = index * kFanout + 1; child <= index * kFanout + kFanout && child < entries; ++child) {
            AppendKeyEntry(out, child, entries, depth + 1, shape);
        }
    }
    AppendLine(out, depth, "}");
}

std::string HexDigits(std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdefABCDEF";
    std::string digits;
    // The - 1 leaves out the terminating NUL, so 22 digits repeat, with the letters in both cases.
    // Two digits make a byte, so `count` should be even.
    for (std::size_t i = 0; i < count; ++i) digits.push_back(kDigits[i % (sizeof kDigits - 1)]);
    return digits;
}

// Parts separated by \0: `units` units of text in all.
std::string MultiStringText(std::size_t units) {
    std::string text;
    for (std::size_t part = 0; text.size() < units; ++part) {
        if (part != 0) text.append("\\0");
        text.append(Numbered("part%zu", part));
    }
    // The loop stops at or past `units`, so this only shortens. The cut can split a separator: 6
    // units would end in a lone backslash after "part0", which the next line turns into "part0x".
    // `units` must be above zero, as back() needs a character.
    text.resize(units);
    if (text.back() == '\\') text.back() = 'x';
    return text;
}

}  // namespace

const char* ShapeName(TreeShape shape) {
    return shape == TreeShape::Wide ? "wide" : shape == TreeShape::Shuffled ? "shuffled" : "fanout10";
}

std::u16string KeyEntryScript(std::size_t entries, TreeShape shape) {
    std::string out;
    // An estimate that only saves reallocations: an entry at depth 2 with a six-digit index takes
    // 104 characters. Deeper fan-out entries need more for their tabs.
    out.reserve(entries * 110 + 64);
    OpenFrame(out);
    if (shape != TreeShape::Fanout10) {
        for (const std::size_t index : SiblingOrder(entries, shape)) AppendKeyEntry(out, index, entries, 2, shape);
    } else if (entries > 0) {
        // Entry 0 brings all the others with it. The check above is needed because AppendKeyEntry
        // writes its own entry without comparing it with the count.
        AppendKeyEntry(out, 0, entries, 2, shape);
    }
    CloseFrame(out);
    return Widened(out);
}

std::u16string AllTypesScript(std::size_t entries, bool largeValues) {
    // Small: 16 bytes of binary and 40 units of multi-string. Large: 300 bytes and 200 units, both
    // past the 256 bytes of fixed storage.
    const std::string binary = HexDigits(largeValues ? 600 : 32);
    const std::string multi = MultiStringText(largeValues ? 200 : 40);
    std::string out;
    OpenFrame(out);
    for (std::size_t index = 0; index < entries; ++index) {
        AppendLine(out, 2, Numbered("T%05zu = s 'default'", index));
        AppendLine(out, 2, "{");
        AppendLine(out, 3, "val S = s 'a string value'");
        AppendLine(out, 3, Numbered("val D = d '%zu'", index));
        AppendLine(out, 3, "val B = b '" + binary + "'");
        AppendLine(out, 3, "val M = m '" + multi + "'");
        AppendLine(out, 2, "}");
    }
    CloseFrame(out);
    return Widened(out);
}

std::u16string PlaceholderScript(std::size_t units) {
    std::string out;
    out.reserve(units + 256);
    OpenFrame(out);
    // The size is tested before each entry, so entries stay whole and the script may pass `units`
    // by one entry of about 100 characters and the closing frame.
    for (std::size_t index = 0; out.size() < units; ++index) {
        AppendLine(out, 2, Numbered("P%07zu", index));
        AppendLine(out, 2, "{");
        AppendLine(out, 3, "val File = s '%MODULE_RAW%'");
        AppendLine(out, 3, "val App = s '%APPID%'");
        // Appended as it is, not through Numbered, where snprintf would turn the two percent signs
        // into one.
        AppendLine(out, 3, "val Share = s '100%%'");
        AppendLine(out, 2, "}");
    }
    CloseFrame(out);
    return Widened(out);
}

std::u16string LongQuotedTokens(std::size_t units) {
    static constexpr std::string_view kPiece = "text with blanks, {braces} = and ''doubled'' apostrophes; ";
    std::string token = "'";
    while (token.size() < 1000) token.append(kPiece);
    // The blank keeps this closing apostrophe apart from the next token's opening one; side by
    // side they would look like a doubled apostrophe inside one long token.
    token.append("' ");
    std::string out;
    out.reserve(units + token.size());
    while (out.size() < units) out.append(token);
    return Widened(out);
}

namespace {

platform::LSTATUS CreateChild(platform::HKEY parent, const char16_t* name, platform::HKEY* child) {
    return platform::RegCreateKeyExW(parent, name, 0, nullptr, platform::REG_OPTION_NON_VOLATILE,
                                     platform::KEY_READ | platform::KEY_WRITE, nullptr, child, nullptr);
}

// Creates the subtree below `key` depth first, keeping one handle open per level, and stops at the
// first failure. Keys already created stay.
platform::LSTATUS CreateFanoutChildren(platform::HKEY key, std::size_t index, std::size_t keys) {
    for (std::size_t child = index * kFanout + 1; child <= index * kFanout + kFanout && child < keys; ++child) {
        const std::u16string name = Widened(Numbered("C%07zu", child));
        platform::HKEY childKey = nullptr;
        platform::LSTATUS status = CreateChild(key, name.c_str(), &childKey);
        if (status != 0) return status;
        status = CreateFanoutChildren(childKey, child, keys);
        // Closed before the status is looked at, so a failure further down leaks no handle; that
        // earlier error is then returned ahead of one from closing.
        const platform::LSTATUS closed = platform::RegCloseKey(childKey);
        if (status != 0) return status;
        if (closed != 0) return closed;
    }
    return 0;
}

}  // namespace

platform::LSTATUS CreateKeyTree(platform::HKEY parent, const char16_t* name, std::size_t keys, TreeShape shape) {
    platform::HKEY top = nullptr;
    platform::LSTATUS status = CreateChild(parent, name, &top);
    if (status != 0) return status;
    if (shape != TreeShape::Fanout10) {
        // The top key counts as number 0, so keys - 1 are left. The test for zero keeps the
        // unsigned subtraction from wrapping; the top key is created even then.
        for (const std::size_t order : SiblingOrder(keys == 0 ? 0 : keys - 1, shape)) {
            if (status != 0) break;
            // Shifted by one because 0 stands for the top key; the names are then C0000001
            // upwards, as in the fan-out tree.
            const std::u16string childName = Widened(Numbered("C%07zu", order + 1));
            platform::HKEY child = nullptr;
            status = CreateChild(top, childName.c_str(), &child);
            if (status == 0) status = platform::RegCloseKey(child);
        }
    } else {
        status = CreateFanoutChildren(top, 0, keys);
    }
    const platform::LSTATUS closed = platform::RegCloseKey(top);
    return status != 0 ? status : closed;
}

}  // namespace bench
