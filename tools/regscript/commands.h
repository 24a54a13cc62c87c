// The commands of regscript, each returning its exit status after printing its result line.
#pragma once

#include "tools/regscript/command_line.h"

namespace regscript {

[[nodiscard]] int RunCommand(const Invocation& invocation);
[[nodiscard]] int RegistrationCommand(const Invocation& invocation);
[[nodiscard]] int MessageCommand(const Invocation& invocation);
[[nodiscard]] int ResourcesCommand(const Invocation& invocation);
[[nodiscard]] int HiveNewCommand(const Invocation& invocation);

}  // namespace regscript
