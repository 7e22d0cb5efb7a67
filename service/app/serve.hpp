// The service's life from the start-up lines to the exit status: binds the check listener and,
// when asked, the metrics listener, serves until a signal, stops as the signal says.
//
// Exit status: 0 after a signal; 1 when a listener cannot be bound, after "Error: " and the
// operating system's error in debug form on standard error.
#pragma once

#include "app/command_line.hpp"

namespace sentrel::app {

int serve(const Options& options);

}  // namespace sentrel::app
