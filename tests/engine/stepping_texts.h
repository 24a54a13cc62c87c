// Texts for the fast-path tests: pieces that meet every rule of character stepping, and pseudo-random
// texts made of them from a fixed seed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace stepping_texts {

// Pieces mixing plain ASCII, blanks, apostrophes, percent signs and placeholders, control units,
// characters above 0x7F: a combining mark (joined to the character before it by Windows' stepping),
// a surrogate pair, lone surrogates, an ideographic space.
inline const std::vector<std::u16string>& Pieces() {
    static const std::vector<std::u16string> pieces = {
        u"a", u"Z", u"0", u"{", u"}", u"=", u"s", u"val", u" ", u"\t", u"\r\n", u"\n\t\t", u"'", u"''",
        u"%", u"%%", u"%X%", u"%Module%", u"%module_raw%", u"%NOPE%", u"\u0301", u"e\u0301", u"\u00e9",
        u"\U0001F600", u"\xD83D", u"\xDE00", u"\u3000", u"\x01", u"\x7F", u"\u00A0",
        u"abcdefghijklmnop", u"0123456789ABCDEFGHIJ", u"x y z w", u"'quoted text, it''s'",
    };
    return pieces;
}

// `count` texts of 0 to about 60 pieces each, the same on every run.
inline std::vector<std::u16string> RandomTexts(std::size_t count) {
    std::mt19937 random(20240611u);
    const auto& pieces = Pieces();
    std::vector<std::u16string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string text;
        const std::uint32_t length = random() % 61;
        for (std::uint32_t piece = 0; piece < length; ++piece) {
            const std::uint32_t pick = random();
            // One piece in eight is a run of plain units long enough to fill several blocks.
            if (pick % 8 == 0) {
                text.append(pick / 8 % 40, static_cast<char16_t>(u'a' + pick % 26));
            } else {
                text += pieces[pick / 8 % pieces.size()];
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// A text as printable ASCII with every other unit as <XXXX>, cut at 200 characters, for failure messages.
inline std::string Shown(const std::u16string& text) {
    std::string shown;
    for (const char16_t unit : text) {
        char hex[8];
        std::snprintf(hex, sizeof hex, unit >= 0x20 && unit < 0x7F ? "%c" : "<%04X>", static_cast<unsigned>(unit));
        shown += hex;
    }
    return shown.size() > 200 ? shown.substr(0, 200) + "..." : shown;
}

// A copy of `text` in a block of exactly its units and the NUL, so that the address sanitizer sees any
// read behind the terminator.
inline std::unique_ptr<char16_t[]> ExactCopy(const std::u16string& text) {
    auto copy = std::make_unique<char16_t[]>(text.size() + 1);
    text.copy(copy.get(), text.size());
    copy[text.size()] = u'\0';
    return copy;
}

// Where a text is placed for a test: in a heap block of exactly its units and the NUL (the address
// sanitizer sees any read behind the terminator), or with its terminator ending exactly at the end of
// a readable page that a page without access follows (any read behind the terminator's page faults, in
// every build).
enum class Placement { Heap, PageEnd };

inline const char* PlacementName(Placement placement) { return placement == Placement::Heap ? "heap" : "page end"; }

class PlacedText {
public:
    PlacedText(const std::u16string& text, Placement placement) {
        const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
        char* where = nullptr;
        if (placement == Placement::Heap) {
            heap = ExactCopy(text);
            units = heap.get();
            return;
        }
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t readable = (bytes + page - 1) / page * page;
        mappedBytes = readable + page;
        void* mapped = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        mapping = static_cast<char*>(mapped);
        if (mprotect(mapping + readable, page, PROT_NONE) != 0) std::abort();
        where = mapping + readable - bytes;
        std::memcpy(where, text.c_str(), bytes);
        units = reinterpret_cast<char16_t*>(where);
    }
    PlacedText(const PlacedText&) = delete;
    PlacedText& operator=(const PlacedText&) = delete;
    ~PlacedText() {
        if (mapping != nullptr) munmap(mapping, mappedBytes);
    }

    [[nodiscard]] const char16_t* get() const { return units; }

private:
    std::unique_ptr<char16_t[]> heap;
    char* mapping = nullptr;
    std::size_t mappedBytes = 0;
    const char16_t* units = nullptr;
};

inline constexpr Placement kPlacements[] = {Placement::Heap, Placement::PageEnd};

}  // namespace stepping_texts
