// zektool's entry point as a library function, so that tests run the same code as the program.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace zektool {

// Runs `args` (the words after the program name: a command name, then its arguments; or
// `help [COMMAND]`, `--help`, `-h` or `--version`, which print the usage, one command's usage
// or the version on `out`). Returns the exit status: 0 on success; 1 when the command failed, after
// one line "zektool: COMMAND: MESSAGE" on `err`; 2 for a malformed command line, after a line
// naming the fault and the usage text on `err`.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace zektool
