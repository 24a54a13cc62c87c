// regscript: runs registry scripts and registers modules against the host registry, from the command line.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tools/regscript/command_line.h"
#include "tools/regscript/commands.h"
#include "tools/regscript/results.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const regscript::ParsedCommandLine parsed = regscript::ParseCommandLine(arguments);
    if (!parsed.invocation) {
        if (!parsed.error.empty()) {
            return regscript::FailUsage(parsed.error);
        }
        std::fputs(parsed.output.c_str(), stdout);
        return regscript::kExitSuccess;
    }
    const regscript::Invocation& invocation = *parsed.invocation;
    // Running out of memory ends the command before anything is written: the registry file is replaced
    // only from a complete text, and its lock goes with the process.
    try {
        switch (invocation.command) {
            case regscript::Command::Run:
                return regscript::RunCommand(invocation);
            case regscript::Command::Register:
            case regscript::Command::Unregister:
                return regscript::RegistrationCommand(invocation);
            case regscript::Command::Message:
                return regscript::MessageCommand(invocation);
            case regscript::Command::Resources:
                return regscript::ResourcesCommand(invocation);
            case regscript::Command::HiveNew:
                return regscript::HiveNewCommand(invocation);
        }
    } catch (const std::bad_alloc&) {
        return regscript::FailUsage("out of memory; nothing was written", platform::E_OUTOFMEMORY);
    }
    return regscript::kExitUsage;
}
