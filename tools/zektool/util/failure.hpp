// The two ways zektool's work fails. Every layer throws them; only the dispatcher catches them,
// prints the message and turns it into the exit status (commands/command.hpp).
#pragma once

#include <stdexcept>

namespace zektool {

// A failure of the work: status 1, after one line naming what failed.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed command line: status 2, followed by the usage text.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zektool
