/*
 * Wraps a `Journal` for one run. `recover` acts on a journal an earlier run left, `begin` writes
 * this run's plan, and `commit` flushes and then marks the plan committed. `close` deletes the
 * journal only when `settled_` is true. `settled_` is set by recover, cleared by begin, and then
 * set by `finished` or cleared by `keep`, so the order of those calls decides whether close
 * deletes anything.
 */
#include "engine/run_journal.hpp"

#include <cstring>

#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"

// The temporary folder counts as inside the installation only when both strings are equal; two
// different spellings of one folder compare as different.
RunJournal::RunJournal(const char* install_dir, const char* working_dir)
    : journal_(install_dir),
      install_dir_(install_dir),
      temporary_dir_inside_(std::strcmp(install_dir, working_dir) == 0) {}

UpdateStatus RunJournal::recover(std::string* applied_archive) {
  std::optional<JournalContents> found;
  UpdateStatus result = journal_.read(&found);
  if (result != kStatusOk) {
    // A journal that cannot be read is treated as refused, and since `settled_` stays false, close
    // leaves it in place.
    refused_ = true;
    return result;
  }
  // With no journal there is nothing to recover, and `settled_` keeps its value.
  if (!found) return kStatusOk;
  log_line("Recovering an interrupted update");
  const JournalAssessment assessment = journal_.assess(*found);
  switch (assessment.verdict) {
    case JournalAssessment::Verdict::kRefuse:
      refused_ = true;
      return assessment.refusal;
    case JournalAssessment::Verdict::kIgnore:
      // Nothing of it is acted on; this run's own plan takes its place.
      log_line("The journal does not match the installation; the update is applied anew");
      // An ignored journal leaves `settled_` unchanged, so it is removed only if this run later
      // settles its own plan.
      return kStatusOk;
    case JournalAssessment::Verdict::kUndo:
      result = journal_.undo(*found, assessment.trust);
      if (result == kStatusOk) log_line("Undid the changes of the interrupted update");
      break;
    case JournalAssessment::Verdict::kComplete:
      result = journal_.complete(*found, assessment.trust);
      if (result == kStatusOk) log_line("Completed the clean-up of the interrupted update");
      *applied_archive = found->archive_identity;  // the tree is as that update left it
      break;
  }
  // Only a successful undo or completion is flushed, and `settled_` is true only when that flush
  // succeeds too.
  if (result == kStatusOk) result = sync_filesystem(install_dir_.c_str());
  settled_ = result == kStatusOk;
  return result;
}

UpdateStatus RunJournal::begin(const RunPlan& plan, std::string archive_identity) {
  // Reset first, so that a second begin starts from an empty record list and an unset committed
  // flag.
  contents_ = {};
  contents_.archive_identity = std::move(archive_identity);
  // Without one, the journal is acted on only where one of its own backups proves it.
  const UpdateResult<DirectoryIdentity> installation = directory_identity(install_dir_.c_str());
  contents_.installation = installation ? installation.value() : DirectoryIdentity{};
  if (temporary_dir_inside_) {
    // The updating folder's record is placed before all of the plan's records.
    contents_.records.push_back(
        {JournalRecord::Kind::kTemporaryDirectory, file_names::kUpdatingDir, {}});
  }
  contents_.records.insert(contents_.records.end(), plan.records().begin(), plan.records().end());
  settled_ = false;
  return journal_.write(contents_);
}

UpdateStatus RunJournal::commit() {
  UpdateStatus result = sync_filesystem(install_dir_.c_str());
  if (result != kStatusOk) return result;
  // The outcome and the committed flag go to disk together in one write, after the flush.
  journal_.record_outcome(&contents_);
  contents_.committed = true;
  return journal_.write(contents_);
}

void RunJournal::finished(bool plan_settled) { settled_ = plan_settled; }

void RunJournal::close() {
  if (settled_) {
    ignore_status(journal_.remove(),
                  "logged; a settled journal is settled again harmlessly by the next run");
  }
}
