#include "engine/update_run.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "archive/archive_reader.hpp"
#include "archive/manifest_format.hpp"
#include "archive/update_status.hpp"
#include "engine/action.hpp"
#include "engine/add_actions.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/ini_reader.hpp"
#include "engine/manifest.hpp"
#include "engine/progress_window.hpp"
#include "engine/run_log.hpp"
#include "engine/run_progress.hpp"
#include "engine/staging.hpp"
#include "engine/status_file.hpp"
#include "engine/update_state.hpp"

namespace {

// The application version that the archive must not be older than.
constexpr char kApplicationVersion[] = "63.0";
// The settings path has its own, smaller buffer.
constexpr std::size_t kSettingsPathSize = 600;

// The accepted channels from "update-settings.ini" of the working directory; empty when the
// file or the key cannot be read, or when its path would not fit its buffer.
void read_accepted_channels(IniValue* channels) {
  (*channels)[0] = '\0';
  std::string path = std::string(update_state().working_dir) + "/" + file_names::kSettings;
  if (path.size() >= kSettingsPathSize) return;
  const char* keys[] = {"ACCEPTED_ZEK_CHANNEL_IDS"};
  if (read_ini_values(path.c_str(), keys, 1, channels, "Settings") != kStatusOk) {
    (*channels)[0] = '\0';
  }
}

// The prepare, execute and finish passes. 0, or the first failure of prepare (then nothing is
// executed or finished) or of execute (then every action is finished with it).
int run_passes(const ActionList& list) {
  int prepared = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    int result = action->prepare();
    if (result != kStatusOk) return result;
    set_progress(prepare_progress(++prepared, list.count));
  }

  int total = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) total += action->cost;
  int status = kStatusOk;
  int sum = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    status = action->execute();
    if (status != kStatusOk) {
      log_line("### execution failed");
      break;
    }
    sum += action->cost;
    set_progress(execute_progress(sum, total));
  }

  int finished = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    action->finish(status);
    set_progress(finish_progress(++finished, list.count));
  }
  if (status == kStatusOk) {
    update_state().update_succeeded = true;
  } else if (!update_state().staged_update) {
    remove_directories_created_by_additions();
  }
  return status;
}

// Extracts, reads and parses the manifest into actions and runs them. `updating` is the
// temporary directory that holds the extracted manifest and the patch files.
int apply_manifest(const std::string& updating) {
  if (ensure_parent_dir(updating.c_str()) == kStatusOk && !make_directory(updating.c_str())) {
    log_line("ensure_parent_dir: failed to create directory: %s, err: %d", updating.c_str(), errno);
  }
  std::string manifest_path = updating + "/" + file_names::kExtractedManifest;
  int result =
      manifest_path.size() < kPathBufferSize
          ? update_archive_reader().extract_to_file(manifest_format::kManifestItem, manifest_path.c_str())
          : static_cast<int>(kStatusWriteError);
  if (result != kStatusOk) {
    log_line("DoUpdate: error extracting manifest file");
    return result;
  }
  std::unique_ptr<char[]> manifest = GetManifestContents(manifest_path.c_str());
  remove_file(manifest_path.c_str());
  if (!manifest) {
    log_line("DoUpdate: error opening manifest file: %s", manifest_path.c_str());
    return kStatusReadError;
  }

  // Declared after the manifest text, which patch actions point into, so destroyed before it.
  ActionList list;
  result = parse_manifest(manifest.get(), &list);
  if (result != kStatusOk) return result;
  if (list.count == 0) {
    log_line("empty action list");
    return kStatusNoActions;
  }
  return run_passes(list);
}

// An in-place or staged update, from opening the archive to removing "updating".
int run_update() {
  UpdateState& state = update_state();
  UpdateArchiveReader& reader = update_archive_reader();
  std::string archive_path = std::string(state.patch_dir) + "/" + file_names::kArchive;
  int result = reader.open_archive(archive_path.c_str());
  if (result != kStatusOk) return result;
  result = reader.check_signature();
  if (result != kStatusOk) return result;
  IniValue channels;
  read_accepted_channels(&channels);
  result = reader.check_acceptance(channels, kApplicationVersion);
  if (result != kStatusOk) return result;
  if (state.staged_update) {
    result = stage_copy();
    if (result != kStatusOk) return result;
  }

  std::string updating = std::string(state.working_dir) + "/" + file_names::kUpdatingDir;
  result = apply_manifest(updating);
  reader.close_archive();
  clean_up_tree(updating.c_str());
  return result;
}

void write_final_status(int code) {
  UpdateState& state = update_state();
  if (code == kStatusOk) {
    log_line("succeeded");
    write_update_status(code);
  } else if (state.replace_request || state.staged_update) {
    clean_up_tree(state.working_dir);
    if (state.replace_request) {
      write_update_status("pending");
    } else {
      write_update_status(code);
    }
  } else {
    log_line("failed: %d", code);
    write_update_status(code);
  }
}

}  // namespace

void DoUpdate() {
  write_final_status(update_state().replace_request ? replace_install() : run_update());
  log_line("calling QuitProgressUI");
  QuitProgressUI();
}
