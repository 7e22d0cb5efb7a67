#include "engine/update_run.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "archive/archive_reader.hpp"
#include "archive/manifest_format.hpp"
#include "archive/update_status.hpp"
#include "engine/action.hpp"
#include "engine/add_actions.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/ini_reader.hpp"
#include "engine/journal.hpp"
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

// The journal of this run's in-place update (journal.hpp): the plan written before the execute
// pass, marked committed once what it wrote is on the disk, settled after the finish pass and
// removed after the final status. It stays for the next run when settling fails.
class RunJournal {
 public:
  explicit RunJournal(const char* install_dir)
      : journal_(install_dir), install_dir_(install_dir) {}

  // Writes what the prepared actions may change. 0 or 7.
  UpdateStatus begin(const ActionList& list, std::string archive_identity) {
    contents_.archive_identity = std::move(archive_identity);
    for (const Action* action = list.head; action != nullptr; action = action->next) {
      action->describe_changes(&contents_.records);
    }
    begun_ = true;
    return journal_.write(contents_);
  }

  // Flushes what the execute pass wrote, then marks the plan committed. 0 or 7.
  UpdateStatus commit() {
    UpdateStatus result = sync_filesystem(install_dir_.c_str());
    if (result != kStatusOk) return result;
    contents_.committed = true;
    return journal_.write(contents_);
  }

  // After the finish pass: makes sure that what the plan names is settled as `status` says,
  // whatever an action could not do itself. The run flushes it before its final status.
  void settle(int status) {
    if (!begun_) return;
    const UpdateStatus result =
        status == kStatusOk ? journal_.complete(contents_) : journal_.undo(contents_);
    settled_ = result == kStatusOk;
  }

  // After the final status: the journal goes once the installation is settled.
  void close() {
    if (settled_ && journal_.remove() != kStatusOk) {
      // Logged; a committed or undone journal is settled again harmlessly by the next run.
    }
  }

 private:
  Journal journal_;
  std::string install_dir_;
  JournalContents contents_;
  bool begun_ = false;
  bool settled_ = false;
};

// Prepares every action. 0, or the first failure (then nothing is executed or finished).
int prepare_pass(const ActionList& list) {
  int prepared = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    int result = action->prepare();
    if (result != kStatusOk) return result;
    set_progress(prepare_progress(++prepared, list.count));
  }
  return kStatusOk;
}

// Executes the actions in order. 0, or the first failure (later actions are not executed).
int execute_pass(const ActionList& list) {
  int total = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) total += action->cost;
  int sum = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    const int status = action->execute();
    if (status != kStatusOk) {
      log_line("### execution failed");
      return status;
    }
    sum += action->cost;
    set_progress(execute_progress(sum, total));
  }
  return kStatusOk;
}

void finish_pass(const ActionList& list, int status) {
  int finished = 0;
  for (Action* action = list.head; action != nullptr; action = action->next) {
    action->finish(status);
    set_progress(finish_progress(++finished, list.count));
  }
}

// The prepare, execute and finish passes. 0, or the first failure of prepare (then nothing is
// executed or finished) or of execute (then every action is finished with it). An in-place
// update (`journal` given) journals its plan before executing and commits it after.
int run_passes(const ActionList& list, RunJournal* journal, const std::string& archive_identity) {
  int status = prepare_pass(list);
  if (status != kStatusOk) return status;
  if (journal != nullptr) {
    status = journal->begin(list, archive_identity);
    if (status != kStatusOk) return status;
  }
  status = execute_pass(list);
  if (status == kStatusOk && journal != nullptr) status = journal->commit();
  finish_pass(list, status);
  if (status == kStatusOk) {
    update_state().update_succeeded = true;
  } else if (!update_state().staged_update) {
    remove_directories_created_by_additions();
  }
  if (journal != nullptr) journal->settle(status);
  return status;
}

// Extracts, reads and parses the manifest into actions and runs them. `updating` is the
// temporary directory that holds the extracted manifest and the patch files.
int apply_manifest(const std::string& updating, RunJournal* journal,
                   const std::string& archive_identity) {
  // Made afresh: a leftover of an earlier run, or a link planted in its place, is removed first
  // (the link itself), so the run never reaches anything through it.
  clean_up_tree(updating.c_str());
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
  return run_passes(list, journal, archive_identity);
}

// An in-place or staged update, from opening the archive to removing "updating" (and, for a
// staged update, marking the copy complete). `applied_archive` names the archive whose update
// an interrupted run had already carried through, which is then not applied a second time.
int run_update(const std::string& applied_archive, RunJournal* journal) {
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
  const std::string identity = archive_identity(archive_path.c_str());
  const bool applied = !state.staged_update && !applied_archive.empty() && identity == applied_archive;
  if (state.staged_update) {
    result = stage_copy();
    if (result != kStatusOk) return result;
  }

  std::string updating = std::string(state.working_dir) + "/" + file_names::kUpdatingDir;
  if (applied) {
    log_line("The interrupted update had already applied this archive");
    state.update_succeeded = true;
  } else {
    result = apply_manifest(updating, state.staged_update ? nullptr : journal, identity);
  }
  reader.close_archive();
  clean_up_tree(updating.c_str());
  if (state.staged_update) {
    // The copy counts only once all of it is on the disk.
    return result == kStatusOk ? mark_staged_copy_complete() : result;
  }
  // What the finish pass changed reaches the disk before the final status tells of it.
  const UpdateStatus flushed = sync_filesystem(state.install_dir);
  return result == kStatusOk ? flushed : result;
}

// Undoes or completes an in-place update that was interrupted (its journal is there), and logs
// what it did. 0, 6 or 7. `applied_archive` is set to the archive of an interrupted update that
// had finished its execute pass.
int recover_interrupted_update(std::string* applied_archive) {
  Journal journal(update_state().install_dir);
  std::optional<JournalContents> found;
  UpdateStatus result = journal.read(&found);
  if (result != kStatusOk || !found) return result;
  log_line("Recovering an interrupted update");
  if (found->committed) {
    result = journal.complete(*found);
    if (result == kStatusOk) log_line("Completed the clean-up of the interrupted update");
    *applied_archive = found->archive_identity;
  } else {
    result = journal.undo(*found);
    if (result == kStatusOk) log_line("Undid the changes of the interrupted update");
  }
  // remove() flushes the recovered installation before the journal goes.
  return result == kStatusOk ? journal.remove() : result;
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
  const UpdateState& state = update_state();
  bool replaced = false;
  std::string applied_archive;
  int code = recover_interrupted_replace(&replaced);
  if (code == kStatusOk) code = recover_interrupted_update(&applied_archive);
  RunJournal journal(state.install_dir);
  if (code != kStatusOk) {
    // Nothing more is done on an installation that could not be recovered.
  } else if (!state.replace_request) {
    code = run_update(applied_archive, &journal);
  } else if (replaced) {
    // The interrupted request had made the swap: this one is complete with it.
    update_state().update_succeeded = true;
  } else {
    code = replace_install();
  }
  write_final_status(code);
  journal.close();
  close_replace_request();
  log_line("calling QuitProgressUI");
  QuitProgressUI();
}
