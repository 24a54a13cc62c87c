// Tests of the catalogue build tool: what it writes for unusual but valid catalogues, and how it refuses
// bad ones (one line naming the file and line, non-zero exit, no output file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/resources/resource_test_support.h"

namespace {

using namespace resources_test;

// Runs the catalogue builder as a separate process on small catalogues and checks its exit status,
// error text and output bytes. The fixture gives each test a temporary folder; Run writes the
// catalogue there, starts the tool through the shell and gathers what it left into a ToolRun. The
// tests then compare refusals word for word, one small output byte for byte, and the real
// catalogue with the built resource.
struct ToolRun {
    int exitStatus = -1;
    std::string errorOutput;
    bool wroteOutput = false;
    Bytes output;
};

class CatalogueBuilder : public testing::Test {
protected:
    void SetUp() override {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep tests that run at the same time in different processes
        // out of each other's folders.
        folder = std::filesystem::temp_directory_path() /
                 ("catalogue_builder_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    ToolRun Run(const std::string& catalogue) const {
        const auto input = folder / "catalogue.txt";
        const auto output = folder / "catalogue.bin";
        const auto errors = folder / "errors.txt";
        // One test may call Run many times in the same folder, so a leftover output would make a
        // refused catalogue look as if it had been written.
        std::filesystem::remove(output);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool starts. Binary mode keeps line ends and stray bytes exactly as given.
        std::ofstream(input, std::ios::binary) << catalogue;
        // The quotes keep paths with spaces in one piece, and the error stream goes to a file to
        // be read back below.
        const std::string command = std::string("'") + VORLEN_CATALOGUE_BUILDER + "' '" + input.string() + "' '" +
                                    output.string() + "' 2>'" + errors.string() + "'";
        ToolRun run;
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not the exit code; a tool ended by a signal is
        // reported as -1, which matches neither 0 nor 1.
        run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const Bytes errorBytes = ReadFileBytes(errors.string());
        run.errorOutput.assign(errorBytes.begin(), errorBytes.end());
        run.wroteOutput = std::filesystem::exists(output);
        if (run.wroteOutput) run.output = ReadFileBytes(output.string());
        return run;
    }

    std::filesystem::path folder;
};

TEST_F(CatalogueBuilder, RefusesBadCatalogues) {
    struct Row {
        const char* what;
        std::string catalogue;
        std::string message;  // after "catalogue_builder: <file>"
    };
    const Row rows[] = {
        {"no tab", "# c\n1 text\n", ":2: expected an identifier, a tab and the text"},
        {"descending", "2\ta\n1\tb\n", ":2: identifiers must ascend"},
        {"duplicate", "1\ta\n\n1\tb\n", ":3: identifiers must ascend"},
        {"not a number", "x1\ta\n", ":1: the identifier is not a decimal number from 0 to 4294967295"},
        {"signed", "+1\ta\n", ":1: the identifier is not a decimal number from 0 to 4294967295"},
        {"past 32 bits", "4294967296\ta\n", ":1: the identifier is not a decimal number from 0 to 4294967295"},
        {"empty identifier", "\ta\n", ":1: the identifier is not a decimal number from 0 to 4294967295"},
        {"empty text", "1\t\n", ":1: the text is empty"},
        // A second tab is a control character inside the text.
        {"second tab", "1\ta\tb\n", ":1: the text holds a control character"},
        {"invalid UTF-8", "1\tcaf\xC3\n", ":1: the text is not valid UTF-8"},
        {"overlong UTF-8", "1\t\xC0\xAF\n", ":1: the text is not valid UTF-8"},
        {"encoded surrogate", "1\t\xED\xA0\x80\n", ":1: the text is not valid UTF-8"},
        {"entry over 64 KiB", "1\t" + std::string(32767, 'a') + "\n", ":1: the text is too long for one entry"},
        {"comments only", "# nothing\n\n", ": the catalogue holds no entries"},
        {"empty file", "", ": the catalogue holds no entries"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ToolRun run = Run(row.catalogue);
        EXPECT_EQ(run.exitStatus, 1);
        // The whole error output is compared, so an additional line of any kind fails the row.
        EXPECT_EQ(run.errorOutput, "catalogue_builder: " + (folder / "catalogue.txt").string() + row.message + "\n");
        EXPECT_FALSE(run.wroteOutput);
    }
}

TEST_F(CatalogueBuilder, WritesBlocksOfConsecutiveIdentifiers) {
    // Three blocks; a non-BMP character takes two units; a byte-order mark and CR LF line ends are dropped.
    const ToolRun run = Run("\xEF\xBB\xBF" "7\tA\r\n9\t\xC3\xA9\r\n10\t\xF0\x9F\x98\x80\r\n4294967295\tZ");
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.errorOutput, "");
    // The missing 8 splits 7 from 9, while 9 and 10 share a block. The count and three 12-byte
    // block records take 4 + 36 = 40 bytes, where the first entry starts; 40 + 12 = 52, and 52 +
    // 12 + 16 = 80. An entry's length covers its own 4-byte head, the text, CR LF, NUL and
    // padding: for 10 that is 4 + 4 + 4 + 2 = 14, rounded up to 16.
    const Bytes expected = {
        3, 0, 0, 0,                                    // blocks
        7, 0, 0, 0, 7, 0, 0, 0, 40, 0, 0, 0,           // 7..7 at 40
        9, 0, 0, 0, 10, 0, 0, 0, 52, 0, 0, 0,          // 9..10 at 52
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 80, 0, 0, 0,
        12, 0, 1, 0, 'A', 0, '\r', 0, '\n', 0, 0, 0,   // 7: no padding needed
        12, 0, 1, 0, 0xE9, 0, '\r', 0, '\n', 0, 0, 0,  // 9
        16, 0, 1, 0, 0x3D, 0xD8, 0x00, 0xDE, '\r', 0, '\n', 0, 0, 0, 0, 0,  // 10: padded
        12, 0, 1, 0, 'Z', 0, '\r', 0, '\n', 0, 0, 0,   // 4294967295: the last line needs no LF
    };
    EXPECT_EQ(run.output, expected);
}

TEST_F(CatalogueBuilder, TheSourceCatalogueGivesTheResourceBytes) {
    const Bytes source = ReadFileBytes(VORLEN_EVENT_CATALOGUE_FILE);
    // Stops here if the source could not be read, before an empty catalogue gets blamed on the
    // tool.
    ASSERT_FALSE(source.empty());
    const ToolRun run = Run(std::string(source.begin(), source.end()));
    ASSERT_EQ(run.exitStatus, 0) << run.errorOutput;
    EXPECT_EQ(run.output, ReadFileBytes(VORLEN_EVENT_CATALOGUE_BIN));
    // Fixes the size independently of the two files, which could otherwise change together
    // unnoticed.
    EXPECT_EQ(run.output.size(), 264u);
}

}  // namespace
