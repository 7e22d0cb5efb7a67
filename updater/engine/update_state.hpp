// The process-wide state of one updater run: the three directories of the command line and the
// mode flags. The entry sets everything before the worker thread starts; afterwards the worker
// reads it and sets `update_succeeded`, which the main thread reads after joining the worker.
#pragma once

#include <string>

#include "engine/path_limit.hpp"

struct UpdateState {
  char patch_dir[kPathBufferSize] = {};    // argument 1, unchanged
  char install_dir[kPathBufferSize] = {};  // argument 2, one trailing "/" dropped
  char working_dir[kPathBufferSize] = {};  // argument 3 (apply-to-dir), one trailing "/" dropped
  bool staged_update = false;              // wait-pid parses as -1
  bool replace_request = false;            // wait-pid is not -1 and contains "/replace"
  bool update_succeeded = false;           // the update run completed
};

// The one state of the process.
UpdateState& update_state();

// The full path of a manifest path: working_dir + "/" + rel in a staged update, else
// install_dir + "/" + rel.
std::string target_path(const char* rel);

// The directory that target paths start from: working_dir in a staged update, else install_dir.
const char* target_base_dir();
