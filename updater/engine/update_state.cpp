/*
 * Holds the single process state and builds manifest target paths under the working or install
 * directory, chosen by the staged flag.
 */
#include "engine/update_state.hpp"

UpdateState& update_state() {
  // Constructed on first call; C++ makes that initialization thread-safe.
  static UpdateState state;
  return state;
}

const char* target_base_dir() {
  const UpdateState& state = update_state();
  return state.staged_update ? state.working_dir : state.install_dir;
}

std::string target_path(const char* rel) {
  // For example, a base of "/opt/app" and rel "bin/x" give "/opt/app/bin/x".
  std::string path = target_base_dir();
  path += '/';
  path += rel;
  return path;
}
