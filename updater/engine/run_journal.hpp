// The journal as one run uses it (journal.hpp). First the journal that an interrupted run left
// is recovered: undone, completed, ignored when the tree is not what it recorded, or refused
// when it cannot be trusted. Then an in-place update writes its own plan before the execute
// pass (run_plan.hpp) and commits it once what it wrote is on the disk.
// Whichever journal is there goes only after the final status is on the disk, so that a run
// killed before its status still finds it, and stays when what it describes could not be
// flushed.
#pragma once

#include <string>

#include "archive/update_status.hpp"
#include "engine/journal.hpp"
#include "engine/run_plan.hpp"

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

  // Writes the plan of the prepared actions. 0 or 7.
  UpdateStatus begin(const RunPlan& plan, std::string archive_identity);

  // Flushes what the execute pass wrote, then marks the plan committed with what every file it
  // names now looks like. 0 or 7.
  UpdateStatus commit();

  // After the finish pass settled the plan: the journal goes only when all of it was settled
  // (`plan_settled`). The run flushes the installation before its final status.
  void finished(bool plan_settled);

  // Keeps the journal for the next run: what it describes could not be flushed.
  void keep() { settled_ = false; }

  // After the final status is on the disk: the journal goes once the installation is settled.
  void close();

 private:
  Journal journal_;
  std::string install_dir_;
  bool temporary_dir_inside_;  // the run's "updating" folder lies in the installation
  JournalContents contents_;
  bool settled_ = false;
  bool refused_ = false;
};
