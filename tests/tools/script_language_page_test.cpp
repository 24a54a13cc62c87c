// The examples of docs/script-language.md, run as the page says: each fenced block marked `script` is
// given to `regscript run --dry-run --diff` on standard input (with the options written after the mark,
// and a `before` block just ahead of it as the registry file), and what the tool prints must be the
// `output` block that follows it, standard output then standard error, to the byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/fenced_blocks.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

const std::string kPage = std::string(VORLEN_SOURCE_DIR) + "/docs/script-language.md";
const std::string kRegistrationScript = std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt";

// The page's fenced blocks, in order.
std::vector<FencedBlock> FencedBlocks(const std::string& page) {
    bool unclosed = false;
    std::vector<FencedBlock> blocks = regscript_test::FencedBlocks(page, unclosed);
    EXPECT_FALSE(unclosed) << "a fence opened at line " << blocks.back().line << " is not closed";
    return blocks;
}

std::string Mark(const FencedBlock& block) { return block.words.empty() ? std::string() : block.words.front(); }

TEST(ScriptLanguagePage, EveryExampleGivesTheOutputShown) {
    const std::vector<FencedBlock> blocks = FencedBlocks(ReadFile(kPage));
    const ScratchFolder folder;
    int examples = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (Mark(blocks[i]) != "script") continue;
        const FencedBlock& script = blocks[i];
        SCOPED_TRACE(testing::Message() << kPage << ":" << script.line);
        ASSERT_TRUE(i + 1 < blocks.size() && Mark(blocks[i + 1]) == "output") << "no output block after the example";
        std::vector<std::string> arguments{"run", "--dry-run", "--diff"};
        if (i > 0 && Mark(blocks[i - 1]) == "before") {
            arguments.insert(arguments.end(), {"--registry", folder.Write("before.reg", blocks[i - 1].text)});
        }
        arguments.insert(arguments.end(), script.words.begin() + 1, script.words.end());
        arguments.push_back("-");
        const ToolResult result = RunTool(arguments, script.text);
        EXPECT_EQ(result.out + result.err, blocks[i + 1].text);
        ++examples;
    }
    // A page whose marks were lost would pass with nothing run.
    EXPECT_GE(examples, 15);
}

// The worked example is the registration script the module carries, as it stands.
TEST(ScriptLanguagePage, WorkedExampleIsTheRegistrationScript) {
    const std::string registration = ReadFile(kRegistrationScript);
    bool found = false;
    for (const FencedBlock& block : FencedBlocks(ReadFile(kPage))) {
        found = found || (Mark(block) == "script" && block.text == registration);
    }
    EXPECT_TRUE(found) << "no example is " << kRegistrationScript;
}

}  // namespace
}  // namespace regscript_test
