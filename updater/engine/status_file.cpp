/*
 * Turns a run's outcome into the status file's text and writes it whole, after creating the
 * directories above the file.
 */
#include "engine/status_file.hpp"

#include <cstdio>
#include <string>

#include "archive/update_status.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/update_state.hpp"

namespace {

// Room for "failed: " and any int.
constexpr std::size_t kStatusTextSize = 32;

}  // namespace

UpdateStatus write_update_status(const char* text) {
  const std::string path = file_names::status_in(update_state().patch_dir);
  const UpdateStatus made = ensure_parent_dir(path.c_str());
  return made != kStatusOk ? made : replace_file_durably(path.c_str(), text);
}

UpdateStatus write_update_status(UpdateStatus code) {
  if (code == kStatusOk) {
    // A staged update that succeeds reports "applied", since its copy still waits for a replace
    // request.
    return write_update_status(update_state().staged_update ? "applied\n" : "succeeded\n");
  }
  char text[kStatusTextSize];
  // "failed: " and at most 11 characters of an int, a line feed and the NUL take 21 bytes, well
  // inside 32.
  std::snprintf(text, sizeof text, "failed: %d\n", code);
  return write_update_status(text);
}
