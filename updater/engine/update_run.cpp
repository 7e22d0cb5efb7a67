#include "engine/update_run.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
#include "engine/passes.hpp"
#include "engine/progress_window.hpp"
#include "engine/run_journal.hpp"
#include "engine/run_log.hpp"
#include "engine/run_plan.hpp"
#include "engine/staging.hpp"
#include "engine/status_file.hpp"
#include "engine/update_state.hpp"

namespace {

// The application version that the archive must not be older than.
constexpr char kApplicationVersion[] = "63.0";
// Printed when the journal of an interrupted update cannot be trusted: nothing was changed.
constexpr char kUntrustedJournalMessage[] =
    "The installation holds the journal of an interrupted update that does not fit it, so "
    "nothing was changed (%s). Check that the installation is whole and restore it from a "
    "backup if it is not, then delete the journal and run the update again.\n";
// The settings path has its own, smaller buffer.
constexpr std::size_t kSettingsPathSize = 600;

// The accepted channels from "update-settings.ini" of the working directory; empty when the
// file or the key cannot be read, or when its path would not fit its buffer.
void read_accepted_channels(IniValue* channels) {
  (*channels)[0] = '\0';
  std::string path = file_names::settings_in(update_state().working_dir);
  if (path.size() >= kSettingsPathSize) return;
  const char* keys[] = {"ACCEPTED_ZEK_CHANNEL_IDS"};
  if (read_ini_values(path.c_str(), keys, 1, channels, "Settings") != kStatusOk) {
    (*channels)[0] = '\0';
  }
}

struct ArchiveCloser {
  void operator()(UpdateArchiveReader* reader) const { reader->close_archive(); }
};

// The archive items that the actions of `list` decode in `pass`, in the order they decode them.
std::vector<std::string> items_read_in(const ActionList& list, Action::Pass pass) {
  std::vector<std::string> items;
  for (const Action* action = list.head; action != nullptr; action = action->next) {
    if (const char* item = action->item_read_in(pass)) items.emplace_back(item);
  }
  return items;
}

// The prepare, execute and finish passes. 0, or the first failure of prepare (then nothing is
// executed or finished) or of execute (then every action is finished with it). An in-place
// update (`journal` given) journals its plan before executing and commits it after. The items
// that the passes extract are decoded ahead on the other CPUs; a run that ends early throws away
// what was decoded and not used (the archive's closing stops the decoding).
UpdateStatus run_passes(const ActionList& list, RunJournal* journal,
                        const std::string& archive_identity) {
  UpdateArchiveReader& reader = update_archive_reader();
  reader.decode_ahead(items_read_in(list, Action::Pass::kPrepare));
  UpdateStatus status = prepare_pass(list);
  if (status != kStatusOk) return status;
  // Once prepared, the actions know whether they run: their items are decoded ahead while the
  // plan is written and while they execute.
  reader.decode_ahead(items_read_in(list, Action::Pass::kExecute));
  const UpdateState& state = update_state();
  RunPlan plan(target_base_dir(), state.staged_update);
  plan.describe(list);
  if (journal != nullptr) {
    status = journal->begin(plan, archive_identity);
    if (status != kStatusOk) return status;
  }
  status = execute_pass(list);
  reader.stop_decoding_ahead();
  if (status == kStatusOk && journal != nullptr) status = journal->commit();
  finish_pass(list, status, &plan);
  if (status == kStatusOk) update_state().update_succeeded = true;
  if (journal != nullptr) journal->finished(plan.settled());
  return status;
}

// Reads the manifest from the archive, parses it into actions and runs them. `updating` is the
// temporary directory that holds the patch files.
UpdateStatus apply_manifest(const std::string& updating, RunJournal* journal,
                            const std::string& archive_identity) {
  // Made afresh: a leftover of an earlier run, or a link planted in its place, is removed first
  // (the link itself), so the run never reaches anything through it.
  clean_up_tree(updating.c_str());
  UpdateStatus result = ensure_parent_dir(updating.c_str());
  if (result == kStatusOk && make_directory(updating.c_str()) != kStatusOk) {
    log_line("ensure_parent_dir: failed to create directory: %s, err: %d", updating.c_str(), errno);
    result = kStatusWriteError;
  }
  if (result != kStatusOk) return result;
  std::string manifest;
  result = update_archive_reader().extract_to_memory(manifest_format::kManifestItem, &manifest);
  if (result != kStatusOk) {
    log_line("DoUpdate: error extracting manifest file");
    return result;
  }

  // Declared after the manifest text, which patch actions point into, so destroyed before it.
  ActionList list;
  result = parse_manifest(manifest.data(), &list);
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
UpdateStatus apply_archive(const std::string& applied_archive, RunJournal* journal) {
  UpdateState& state = update_state();
  UpdateArchiveReader& reader = update_archive_reader();
  std::string archive_path = file_names::archive_in(state.patch_dir);
  UpdateStatus result = reader.open_archive(archive_path.c_str());
  // Closed on every way out: the archive is held open no longer than the run needs it.
  const std::unique_ptr<UpdateArchiveReader, ArchiveCloser> open_archive(&reader);
  if (result != kStatusOk) return result;
  result = reader.check_signature();
  if (result != kStatusOk) return result;
  IniValue channels;
  read_accepted_channels(&channels);
  result = reader.check_acceptance(channels, kApplicationVersion);
  if (result != kStatusOk) return result;
  std::string identity;
  result = reader.identity(&identity);
  if (result != kStatusOk) return result;
  const bool applied = !state.staged_update && !applied_archive.empty() && identity == applied_archive;
  if (state.staged_update) {
    result = stage_copy();
    if (result != kStatusOk) return result;
  }

  std::string updating = file_names::updating_in(state.working_dir);
  if (applied) {
    log_line("The interrupted update had already applied this archive");
    state.update_succeeded = true;
  } else {
    result = apply_manifest(updating, state.staged_update ? nullptr : journal, identity);
  }
  clean_up_tree(updating.c_str());
  if (state.staged_update) {
    // The copy counts only once all of it is on the disk.
    return result == kStatusOk ? mark_staged_copy_complete() : result;
  }
  // What the finish pass changed reaches the disk before the final status tells of it. When it
  // cannot, the journal stays, so that the next run finds the update and finishes it.
  const UpdateStatus flushed = sync_filesystem(state.install_dir);
  if (flushed != kStatusOk) {
    journal->keep();
    state.update_succeeded = false;
  }
  return result == kStatusOk ? flushed : result;
}

// The status file's text for the outcome `code` of this run.
UpdateStatus write_status_of(UpdateStatus code) {
  const UpdateState& state = update_state();
  if (code != kStatusOk && state.replace_request) return write_update_status("pending");
  return write_update_status(code);
}

// Logs the outcome, throws away a staged copy that failed, and writes the final status. 0, or 7
// when the status could not be written (logged; the run then ends with exit code 1).
UpdateStatus write_final_status(UpdateStatus code) {
  UpdateState& state = update_state();
  if (code == kStatusOk) {
    log_line(state.staged_update ? "applied" : "succeeded");
  } else if (state.replace_request || state.staged_update) {
    ignore_status(discard_staged_copy(state.working_dir),
                  "logged; a copy whose mark could not be taken away stays whole");
  } else {
    log_line("failed: %d", code);
  }
  const UpdateStatus written = write_status_of(code);
  if (written != kStatusOk) {
    log_line("failed to write the final status, err: %d", errno);
    state.update_succeeded = false;
  }
  return written;
}

}  // namespace

void DoUpdate() {
  const UpdateState& state = update_state();
  bool replaced = false;
  std::string applied_archive;
  RunJournal journal(state.install_dir, state.working_dir);
  UpdateStatus code = recover_interrupted_replace(&replaced);
  if (code == kStatusOk) code = journal.recover(&applied_archive);
  if (journal.refused()) std::fprintf(stderr, kUntrustedJournalMessage, journal.path().c_str());
  if (code != kStatusOk) {
    // Nothing more is done on an installation that could not be recovered.
  } else if (!state.replace_request) {
    code = apply_archive(applied_archive, &journal);
  } else if (replaced) {
    // The interrupted request had made the swap: this one is complete with it.
    update_state().update_succeeded = true;
  } else {
    code = replace_install();
  }
  // The journal goes only once the status that it backs is on the disk.
  if (write_final_status(code) == kStatusOk) journal.close();
  close_replace_request();
  log_line("calling QuitProgressUI");
  QuitProgressUI();
}
