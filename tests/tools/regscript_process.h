// Test helpers for regscript: running the built tool as a process, scratch folders, registry texts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace regscript_test {

struct ToolResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
    // The last line of standard error, without its line feed.
    [[nodiscard]] std::string ResultLine() const;
    // Every line of standard error but the last.
    [[nodiscard]] std::vector<std::string> LinesBeforeResult() const;
};

// Runs the built regscript with `arguments` and `input` on its standard input, and waits for it.
ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& input = {});

// Runs regscript as RunTool does, but killed after `seconds` and, outside the sanitizer builds, given at
// most 4 GiB of address space: a fault that would hang the run or grow it without bound fails the test
// (exit status 137 for a kill) instead of stopping it.
ToolResult RunToolBounded(const std::vector<std::string>& arguments, int seconds = 60, const std::string& input = {});

// Runs `program` (a path) with `arguments`, as RunTool does; for running regscript under a shell.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = {});

// The built regscript's path.
std::string ToolPath();

// A regscript process started and not waited for; its standard streams go to /dev/null.
class StartedTool {
public:
    explicit StartedTool(const std::vector<std::string>& arguments);
    StartedTool(const StartedTool&) = delete;
    StartedTool& operator=(const StartedTool&) = delete;
    ~StartedTool();
    // Waits for the process; its exit status, or -1 when it did not exit normally.
    int Wait();
    void Kill();

private:
    int pid = -1;
};

// A fresh folder for one test, removed with it.
class ScratchFolder : public test_support::TempFolder {
public:
    ScratchFolder() : test_support::TempFolder("regscript-test") {}
    // Writes `contents` to the file `name` in the folder and returns its path.
    std::string Write(const std::string& name, const std::string& contents) const;
};

std::string ReadFile(const std::filesystem::path& path);

// The canonical export of a registry holding `document` (imported into an empty registry). Uses and
// empties the in-process host registry.
std::string Canonical(const std::string& document);

// The canonical export of a registry holding `before` after `changes` were imported into it.
std::string Applied(const std::string& before, const std::string& changes);

}  // namespace regscript_test
