// Test helpers for regscript: running the built tool as a process, scratch folders, registry texts.
#include "tests/tools/regscript_process.h"

#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/host/host_control.h"

// Starts programs with posix_spawn, handing them this process's environment, and turns what they
// leave behind into values a test can compare. RunProgram() gives the child files in a scratch
// folder as its standard streams, waits, then reads the files into a ToolResult; the RunTool
// variants build on it, while StartedTool leaves the child running. Canonical() and Applied() use
// the in-process host registry as a scratch area and empty it before and after, so a test must not
// keep state of its own there across a call.
extern char** environ;

namespace regscript_test {
namespace fs = std::filesystem;

// Removes one trailing line feed before searching, or the search would find that one and return
// nothing. "a\nb\n" gives "b", text without a line feed is returned whole, and empty text gives an
// empty line.
std::string ToolResult::ResultLine() const {
    std::string text = err;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// getline yields no extra empty line after a final line feed, so "a\nb\n" splits into two lines
// and dropping the last leaves "a". This matches the line that ResultLine() returns. Empty text
// gives no lines.
std::vector<std::string> ToolResult::LinesBeforeResult() const {
    std::vector<std::string> lines;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    if (!lines.empty()) {
        lines.pop_back();
    }
    return lines;
}

std::string ToolPath() { return REGSCRIPT_PATH; }

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& input) {
    return RunProgram(REGSCRIPT_PATH, arguments, input);
}

ToolResult RunToolBounded(const std::vector<std::string>& arguments, int seconds, const std::string& input) {
    // The sanitizers reserve more address space than any such limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Clang reports sanitizers through __has_feature, GCC through the macros tested above. The
    // check is nested because a preprocessor without __has_feature could not parse the call, even
    // after a failed defined().
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
#else
    constexpr bool kSanitized = false;
#endif
    // The shell counts this limit in units of 1024 bytes: 4194304 of them are 4 GiB.
    const std::string limit = kSanitized ? "" : "ulimit -v 4194304; ";
    // The tool's path and arguments follow as $0 and $@ instead of being pasted into the command,
    // so spaces and quotes in them reach the tool unchanged. With exec, timeout takes the shell's
    // place and its exit status is the one reported.
    std::vector<std::string> words{"-c", limit + "exec timeout -s KILL " + std::to_string(seconds) + " \"$0\" \"$@\"",
                                   REGSCRIPT_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return RunProgram("/bin/sh", words, input);
}

namespace {

// The pointers lead into the strings of `words`, which must outlive the result and stay unchanged
// until the spawn. The null pointer at the end is how the child finds the end of its arguments.
std::vector<char*> ArgumentVector(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

// A failed spawn is not reported here: pid stays -1, Kill() then does nothing and Wait() returns
// -1.
StartedTool::StartedTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{REGSCRIPT_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = ArgumentVector(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream < 3; ++stream) {
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t child = 0;
    if (posix_spawn(&child, REGSCRIPT_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        pid = child;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Killing alone would leave a zombie, so the child is also waited for. After an earlier Wait() pid
// is -1 and nothing is done.
StartedTool::~StartedTool() {
    if (pid > 0) {
        Kill();
        Wait();
    }
}

// The test of pid comes first because waitpid with -1 would collect any child of this process.
// Clearing pid afterwards keeps a later Kill() from reaching an unrelated process that was given
// the same number.
int StartedTool::Wait() {
    int status = 0;
    const bool exited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    pid = -1;
    return exited ? WEXITSTATUS(status) : -1;
}

// The guard matters: kill with -1 would signal every process this user may signal. The child still
// has to be collected by Wait() or the destructor.
void StartedTool::Kill() {
    if (pid > 0) {
        kill(pid, SIGKILL);
    }
}

// Files are used instead of pipes, so a child that writes a lot on both streams cannot block while
// nobody reads. `program` is taken as a path and not looked up in PATH.
ToolResult RunProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& input) {
    const ScratchFolder io;
    const std::string inPath = io.Write("stdin", input);
    const std::string outPath = (io.Path() / "stdout").string();
    const std::string errPath = (io.Path() / "stderr").string();

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = ArgumentVector(words);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    ToolResult result;
    int status = 0;
    // When the spawn failed, waitpid must not run, since a child number of 0 would wait for any
    // child in the process group. After a failed spawn or a death by signal, exitStatus keeps its
    // -1.
    if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// The stream is a temporary that closes at the end of this statement, so the contents are in the
// file before its path is handed to a child. Binary mode keeps the bytes as given, zeros included.
std::string ScratchFolder::Write(const std::string& name, const std::string& contents) const {
    const fs::path file = Path() / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file.string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// An empty document skips the import and gives the export of an empty registry, so a registry file
// that was never written compares as one without keys. A failed import returns "bad: " and the
// error, which then shows up in the test's comparison.
std::string Canonical(const std::string& document) {
    host::ResetRegistry();
    std::string error;
    const std::string text = document.empty() || host::ImportRegistryText(document, &error) ? host::ExportRegistryText() : "bad: " + error;
    host::ResetRegistry();
    return text;
}

// The imports run in order and stop at the first failure, whose error is returned. An empty
// `before` is skipped, but `changes` is always imported, so it must be a readable registry
// document even when it changes nothing.
std::string Applied(const std::string& before, const std::string& changes) {
    host::ResetRegistry();
    std::string error;
    std::string text;
    if ((!before.empty() && !host::ImportRegistryText(before, &error)) || !host::ImportRegistryText(changes, &error)) {
        text = "bad: " + error;
    } else {
        text = host::ExportRegistryText();
    }
    host::ResetRegistry();
    return text;
}

}  // namespace regscript_test
