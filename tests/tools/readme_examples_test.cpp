// The examples of README.md, run as printed. The fenced blocks marked `sh readme-example` are run in
// order by one bash shell, in a folder that stands for the source tree: its top-level entries linked
// in, build/host the build tree under test, build/win64/module/ holding the win64 DLL when there is one
// (without it the commands naming build/win64/ are skipped, saying so). A command is a line with the
// lines its backslashes continue. What its comment states is checked: a result `0xHHHHHHHH NAME` there
// must be its last line on standard error, with exit status 1 (0 for S_OK); a command of the tool ($T)
// whose comment names no result must end with S_OK and exit status 0, and any other command must exit
// 0. A block marked `text readme-output` right after an example block is what that block's last command
// prints, standard output then standard error, to the byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/win64_dll.h"
#include "tests/tools/fenced_blocks.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

namespace fs = std::filesystem;

const fs::path kReadme = fs::path(VORLEN_SOURCE_DIR) / "README.md";

bool Marked(const FencedBlock& block, const char* mark) { return block.words.size() >= 2 && block.words[1] == mark; }

struct Command {
    std::size_t line;  // in the README, from 1
    std::string text;  // as printed, continuation lines and comment included
    std::string comment;
    const FencedBlock* output = nullptr;  // the output block this command's output must be
};

// The comment of a command's last line: from a '#' that follows a blank.
std::string CommentOf(const std::string& lastLine) {
    const std::size_t hash = lastLine.find(" #");
    return hash == std::string::npos ? std::string() : lastLine.substr(hash + 2);
}

std::vector<Command> Commands(const std::vector<FencedBlock>& blocks) {
    std::vector<Command> commands;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!Marked(blocks[i], "readme-example")) continue;
        std::istringstream in(blocks[i].text);
        std::size_t line = blocks[i].line;
        bool continued = false;
        for (std::string text; std::getline(in, text);) {
            ++line;
            if (!continued) commands.push_back({line, {}, {}});
            commands.back().text += text + "\n";
            continued = !text.empty() && text.back() == '\\';
            if (!continued) commands.back().comment = CommentOf(text);
        }
        if (i + 1 < blocks.size() && Marked(blocks[i + 1], "readme-output") && !commands.empty()) {
            commands.back().output = &blocks[i + 1];
        }
    }
    return commands;
}

// A folder standing for the source tree, with the build under test and the win64 DLL in their places.
class SourceTreeStandIn {
public:
    explicit SourceTreeStandIn(const std::optional<fs::path>& dll) {
        for (const fs::directory_entry& entry : fs::directory_iterator(VORLEN_SOURCE_DIR)) {
            const std::string name = entry.path().filename().string();
            if (name == "build" || name.front() == '.') continue;
            fs::create_directory_symlink(entry.path(), folder.Path() / name);
        }
        fs::create_directories(folder.Path() / "build");
        fs::create_directory_symlink(VORLEN_BUILD_DIR, folder.Path() / "build" / "host");
        if (dll) {
            fs::create_directories(folder.Path() / "build" / "win64" / "module");
            fs::create_symlink(fs::absolute(*dll), folder.Path() / "build" / "win64" / "module" / "VorlenEventLogMessages.dll");
        }
    }
    const fs::path& Path() const { return folder.Path(); }

private:
    ScratchFolder folder;
};

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct Outcome {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs `commands` in order in one shell in `tree`; each command's status and streams go to `results`.
std::vector<Outcome> RunInOneShell(const std::vector<const Command*>& commands, const fs::path& tree,
                                   const ScratchFolder& results) {
    std::string script = "cd " + Quoted(tree) + " || exit 1\n";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const fs::path stem = results.Path() / std::to_string(i);
        script += "{\n" + commands[i]->text + "} >" + Quoted(stem.string() + ".out") + " 2>" +
                  Quoted(stem.string() + ".err") + "\necho $? >" + Quoted(stem.string() + ".status") + "\n";
    }
    const ToolResult shell = RunProgram("/bin/bash", {results.Write("examples.sh", script)});
    EXPECT_EQ(shell.exitStatus, 0) << shell.err;
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const fs::path stem = results.Path() / std::to_string(i);
        Outcome outcome;
        std::ifstream status(stem.string() + ".status");
        if (!(status >> outcome.exitStatus)) outcome.exitStatus = -1;
        outcome.out = ReadFile(stem.string() + ".out");
        outcome.err = ReadFile(stem.string() + ".err");
        outcomes.push_back(outcome);
    }
    return outcomes;
}

std::string LastLine(const std::string& text) {
    std::string trimmed = text;
    if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const std::size_t feed = trimmed.rfind('\n');
    return feed == std::string::npos ? trimmed : trimmed.substr(feed + 1);
}

TEST(ReadmeExamples, EveryCommandEndsAsTheReadmeSays) {
    bool unclosed = false;
    const std::vector<FencedBlock> blocks = FencedBlocks(ReadFile(kReadme), unclosed);
    ASSERT_FALSE(unclosed) << kReadme << " has a fence that is not closed";
    const std::vector<Command> commands = Commands(blocks);

    const std::optional<fs::path> dll = test_support::Win64Dll();
    std::vector<const Command*> run;
    std::size_t skipped = 0;
    for (const Command& command : commands) {
        if (!dll && command.text.find("build/win64/") != std::string::npos) {
            ++skipped;
        } else {
            run.push_back(&command);
        }
    }
    if (skipped > 0) {
        std::cout << "skipped " << skipped << " commands that name build/win64/: " << test_support::kNoWin64Dll << "\n";
    }
    // A README whose marks were lost would pass with nothing run.
    ASSERT_GE(commands.size(), 15u);

    const SourceTreeStandIn tree(dll);
    const ScratchFolder results;
    const std::vector<Outcome> outcomes = RunInOneShell(run, tree.Path(), results);
    const std::regex stated(R"(0x[0-9A-F]{8} [A-Z][A-Z0-9_]*)");
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Command& command = *run[i];
        const Outcome& outcome = outcomes[i];
        SCOPED_TRACE(testing::Message() << kReadme.string() << ":" << command.line << ": " << command.text
                                        << "standard error:\n" << outcome.err);
        std::smatch result;
        if (std::regex_search(command.comment, result, stated)) {
            EXPECT_EQ(LastLine(outcome.err), "regscript: " + result.str());
            EXPECT_EQ(outcome.exitStatus, result.str().rfind("0x00000000", 0) == 0 ? 0 : 1);
        } else if (command.text.rfind("$T ", 0) == 0) {
            EXPECT_EQ(LastLine(outcome.err), "regscript: 0x00000000 S_OK");
            EXPECT_EQ(outcome.exitStatus, 0);
        } else {
            EXPECT_EQ(outcome.exitStatus, 0);
        }
        if (command.output != nullptr) {
            EXPECT_EQ(outcome.out + outcome.err, command.output->text);
        }
    }
}

}  // namespace
}  // namespace regscript_test
