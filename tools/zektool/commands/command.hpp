// The contract between zektool's dispatcher and its commands.
//
// A command is a function that receives the arguments that follow its name. It reports
// success by returning; it reports a failure by throwing `Failure` (exit status 1) with a
// one-line message naming what failed, or `UsageError` (exit status 2) when the command line
// itself is wrong, after which the dispatcher prints the command's usage line. Anything the
// command prints for the user goes to `Invocation::out`.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zektool/util/failure.hpp"

namespace zektool {

struct Invocation {
  std::vector<std::string> args;  // the words after the command name
  std::ostream& out;              // standard output of the tool
};

using CommandFunction = void (*)(const Invocation&);

// One row of the dispatcher's table.
struct Command {
  std::string_view name;
  std::string_view usage;    // the arguments after the name, as shown in the usage text
  std::string_view summary;  // what the command does, in one line of `zektool help COMMAND`
  CommandFunction run;
};

}  // namespace zektool
