// The journal as one run uses it (journal.hpp). First the journal that an interrupted run left
// is recovered: undone, completed, ignored when the tree is not what it recorded, or refused
// when it cannot be trusted. Then an in-place update writes its own plan before the execute
// pass, commits it once what it wrote is on the disk, and settles it after the finish pass.
// Whichever journal is there goes only after the final status is on the disk, so that a run
// killed before its status still finds it, and stays when what it describes could not be
// flushed.
#pragma once

#include <string>

#include "archive/update_status.hpp"
#include "engine/action.hpp"
#include "engine/journal.hpp"

class RunJournal {
 public:
  // The journal of `install_dir`, for a run whose apply-to-dir is `working_dir`.
  RunJournal(const char* install_dir, const char* working_dir);

  // Recovers what an interrupted in-place update left, logs what it did, and flushes the
  // recovered installation. 0, or the status that ends the run: 5 or 6 when the journal cannot
  // be read or trusted (refused(); nothing changed), 7 when a change or the flush failed.
  // `applied_archive` is set to the archive of an interrupted update that had completed its
  // execute pass, when the installation is as that update left it.
  UpdateStatus recover(std::string* applied_archive);

  // Whether recover() refused the journal, which then stays for the user to look at.
  bool refused() const { return refused_; }
  const std::string& path() const { return journal_.path(); }

  // Writes what the prepared actions may change. 0 or 7.
  UpdateStatus begin(const ActionList& list, std::string archive_identity);

  // Flushes what the execute pass wrote, then marks the plan committed with what every file it
  // names now looks like. 0 or 7.
  UpdateStatus commit();

  // After the finish pass: makes sure that what the plan names is settled as `status` says,
  // whatever an action could not do itself. The run flushes it before its final status.
  void settle(UpdateStatus status);

  // Keeps the journal for the next run: what it describes could not be flushed.
  void keep() { settled_ = false; }

  // After the final status is on the disk: the journal goes once the installation is settled.
  void close();

 private:
  Journal journal_;
  std::string install_dir_;
  bool temporary_dir_inside_;  // the run's "updating" folder lies in the installation
  JournalContents contents_;
  bool begun_ = false;
  bool settled_ = false;
  bool refused_ = false;
};
