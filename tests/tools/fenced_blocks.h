// The fenced blocks of a Markdown page (```INFO ... ```), for the tests that run a page's examples.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace regscript_test {

struct FencedBlock {
    std::size_t line;                // of the opening fence, from 1
    std::vector<std::string> words;  // of the info string: the language or mark, then the rest
    std::string text;                // every line inside, each with its line feed
};

inline std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The page's fenced blocks, in order; `unclosed` is set when the last fence opened is not closed.
inline std::vector<FencedBlock> FencedBlocks(const std::string& page, bool& unclosed) {
    std::vector<FencedBlock> blocks;
    std::istringstream in(page);
    bool inside = false;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (!inside) blocks.push_back({number, Words(line.substr(3)), {}});
            inside = !inside;
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    unclosed = inside;
    return blocks;
}

}  // namespace regscript_test
