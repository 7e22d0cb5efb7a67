// The journal of an in-place update: what the run may change in the installation, written whole
// and flushed to the disk before the execute pass changes anything, so that a run that finds it
// after a crash or a power cut can put the installation back together. It lives in the
// installation as ".qel-journal", where the next run on the same installation finds it whatever
// its patch directory, and it needs no write access to the installation's parent.
//
// Its life: absent; written with the plan (the execute pass may be under way); written again
// marked committed once the execute pass completed and every file it wrote is on the disk; then,
// after the finish pass and the final status, removed. A run that finds an uncommitted journal
// undoes the plan; one that finds a committed journal completes its clean-up. Both are
// idempotent, so a run killed while it recovers is recovered again by the next one.
//
// A backup is restored or removed only when it is the very file that the run moved aside (same
// device and inode as when the plan was written): a ".qel-backup" that the run did not make is
// never renamed over a file.
//
// On disk: records of text, each ended by a NUL (paths may hold any byte but NUL):
//   "qel-journal 1 <archive identity>"   the first record
//   "B <dev> <ino> <rel>"   the run moves <rel> aside to its backup; dev and ino identify it
//   "F <rel>"               the run creates the file <rel> where nothing was
//   "D <rel>"               the run creates the folder <rel>
//   "R <rel>"               the run removes the folder <rel> once it succeeded
//   "C"                     the last record of a committed journal
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"

struct JournalRecord {
  enum class Kind : char { kBackup = 'B', kNewFile = 'F', kNewDirectory = 'D',
                           kDirectoryRemoval = 'R' };
  Kind kind;
  std::string rel;       // relative to the installation
  FileIdentity original;  // kBackup only: the file that is moved aside
};

// What the journal holds.
struct JournalContents {
  std::string archive_identity;
  std::vector<JournalRecord> records;  // in the order of the actions
  bool committed = false;
};

// What identifies an update archive: the size of the file and a digest of its head, which holds
// the signatures over everything else. Empty when the file cannot be read.
std::string archive_identity(const char* archive_path);

// The journal of the installation `install_dir`.
class Journal {
 public:
  explicit Journal(std::string install_dir);

  // Whether a journal is there, and its contents: nothing when there is none; 6 (logged) when
  // one is there but cannot be read.
  UpdateStatus read(std::optional<JournalContents>* contents) const;

  // Writes `contents` whole and flushes it and the installation's entry for it. 0 or 7 (logged).
  UpdateStatus write(const JournalContents& contents) const;

  // Undoes what an uncommitted plan may have done, in the reverse order of its records: own
  // backups moved back over their files, created files and (empty) folders removed. 0, or 7 when
  // a backup cannot be moved back (logged; the journal must then stay for the next run).
  UpdateStatus undo(const JournalContents& contents) const;

  // Completes the clean-up of a committed plan: own backups deleted, folders to remove removed
  // when empty. 0, or 7 when a backup cannot be deleted (logged).
  UpdateStatus complete(const JournalContents& contents) const;

  // Flushes the installation's file system, then removes the journal and flushes the folder that
  // held it. 0 or 7 (logged).
  UpdateStatus remove() const;

 private:
  std::string install_dir_;
  std::string path_;
};
