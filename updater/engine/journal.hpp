// The journal of an in-place update: what the run may change in the installation, written whole
// and flushed to the disk before the execute pass changes anything, so that a run that finds it
// after a crash or a power cut can put the installation back together. It lives in the
// installation as ".qel-journal", where the next run on the same installation finds it whatever
// its patch directory, and it needs no write access to the installation's parent.
//
// Its life: absent; written with the plan (the execute pass may be under way); written again
// marked committed, with what every file it names looks like now, once the execute pass
// completed and every file it wrote is on the disk; then settled (undone or completed) and
// removed only after the final status is on the disk. A run that finds an uncommitted journal
// undoes the plan; one that finds a committed journal completes its clean-up. Both are
// idempotent, so a run killed while it recovers is recovered again by the next one. The same
// routines settle a run's own plan in its finish pass (run_plan.hpp).
//
// A journal found on the disk is input like a manifest, and is trusted only as far as the tree
// bears it out (assess()):
//   - every path must stay inside the installation, as a manifest path must;
//   - a backup is the run's own only when it is the file that the plan recorded (size,
//     modification time and mode; the inode too in the very directory where the journal was
//     written). Identities leave the device number out, which a remount may change;
//   - files and folders that the plan created are removed only when the journal was written in
//     this installation directory, or when one of its own backups is there (a copy of the
//     interrupted installation);
//   - a committed journal counts only when every file it names looks as it recorded.
// A ".qel-backup" that the run did not make is never renamed over a file.
//
// On disk: records of text, each ended by a NUL (paths may hold any byte but NUL):
//   "qel-journal 2 <archive> <dir inode> <dir birth>"   the first record: the archive's
//                           identity and the installation directory's, where it was written
//   "B <identity> <rel>"    the run moves <rel> aside to its backup; <identity> is the original
//   "F <rel>"               the run creates the file <rel> where nothing was
//   "D <rel>"               the run creates the folder <rel>
//   "R <rel>"               the run removes the folder <rel> once it succeeded
//   "T <rel>"               the run's temporary folder "updating", inside the installation
//   "W <identity> <rel>"    committed: the file <rel> (of a B or F record) as the run left it
//   "X <rel>"               committed: the run left nothing at <rel> (a removal)
//   "C"                     the last record of a committed journal
// where <identity> is "<inode> <size> <modification time in ns> <mode>".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"

struct JournalRecord {
  enum class Kind : char {
    kBackup = 'B',
    kNewFile = 'F',
    kNewDirectory = 'D',
    kDirectoryRemoval = 'R',
    kTemporaryDirectory = 'T',
    kWritten = 'W',
    kAbsent = 'X',
  };
  Kind kind;
  std::string rel;        // relative to the installation
  FileIdentity identity;  // kBackup: the file that is moved aside; kWritten: the file left
};

// What the journal holds.
struct JournalContents {
  std::string archive_identity;    // UpdateArchiveReader::identity of the run's archive
  DirectoryIdentity installation;  // the directory that the journal was written in
  std::vector<JournalRecord> records;  // in the order of the actions
  bool committed = false;
};

// How far the records of a journal may be acted on in the installation where it was found.
struct JournalTrust {
  bool same_directory = false;  // written in this very installation directory
  bool proven = false;          // same directory, or one of its own backups is there
};

// What a run does with a journal that it found (Journal::assess).
struct JournalAssessment {
  enum class Verdict {
    kUndo,      // uncommitted: undo() puts the installation back
    kComplete,  // committed, and the tree is as it recorded: complete() cleans up
    kIgnore,    // committed, but the tree is not as it recorded: the archive is applied anew
    kRefuse,    // a path leads outside, or something cannot be proven: nothing may change
  };
  Verdict verdict = Verdict::kRefuse;
  JournalTrust trust;
  UpdateStatus refusal = kStatusOk;  // kRefuse: 5 (a path leads outside) or 6 (not proven)
};

// The journal of the folder `install_dir`, whose records name paths relative to it: the
// installation, or the staged copy for the plan of a staged run, which is never written.
class Journal {
 public:
  explicit Journal(std::string install_dir);

  const std::string& path() const { return path_; }

  // Whether a journal is there, and its contents: nothing when there is none; 6 (logged) when
  // one is there but cannot be read.
  UpdateStatus read(std::optional<JournalContents>* contents) const;

  // Writes `contents` whole and flushes it and the installation's entry for it. 0 or 7 (logged).
  UpdateStatus write(const JournalContents& contents) const;

  // Decides what a found journal may do here, before anything changes; logs the path that
  // decides a refusal or an ignored journal.
  JournalAssessment assess(const JournalContents& contents) const;

  // The trust of a journal that this run wrote itself.
  static JournalTrust own() { return {true, true}; }

  // How a plan is settled: undone (a failed or interrupted run) or completed (a run whose execute
  // pass completed).
  enum class Settlement { kUndo, kComplete };

  // Settles the file that one record names, as far as `trust` allows: undone, an own backup
  // moved back over its file and a created file removed; completed, an own backup deleted.
  // Records of folders are left to settle_folders. 0, or 7 when a backup cannot be moved back
  // or deleted, or a created file cannot be removed (logged; the journal must then stay for the
  // next run).
  UpdateStatus settle_file(const JournalRecord& record, Settlement settlement,
                           JournalTrust trust) const;

  // Removes the folder of a folder removal record (R) when it is empty: 0 when it is gone, else
  // the removal's status with errno (a folder that still holds something stays; not logged).
  UpdateStatus remove_emptied_folder(const JournalRecord& record) const;

  // Settles the folders of `records` once every file of the plan is settled: undone, created
  // folders removed when empty, the latest first; completed, folders to remove removed when
  // empty, the deepest first (again: one that held what a later record settled); both, the
  // temporary folder.
  void settle_folders(const std::vector<JournalRecord>& records, Settlement settlement,
                      JournalTrust trust) const;

  // Undoes what an uncommitted plan may have done: its files in the reverse order of its
  // records, then its folders (settle_file, settle_folders). 0 or 7 (logged).
  UpdateStatus undo(const JournalContents& contents, JournalTrust trust) const;

  // Completes the clean-up of a committed plan: own backups deleted, folders to remove removed
  // when empty. 0 or 7 (logged).
  UpdateStatus complete(const JournalContents& contents, JournalTrust trust) const;

  // Appends to `contents` what every file of its B and F records looks like now, for the
  // committed journal.
  void record_outcome(JournalContents* contents) const;

  // Removes the journal and flushes the folder that held it; the caller has flushed what the
  // journal describes. 0 or 7 (logged).
  UpdateStatus remove() const;

 private:
  std::string full_path(const std::string& rel) const;
  // The backup of a kBackup record's file when it is the file that the run moved aside.
  std::optional<std::string> own_backup(const JournalRecord& record, JournalTrust trust) const;
  JournalAssessment assess_committed(const JournalContents& contents,
                                     JournalAssessment assessment) const;
  JournalAssessment assess_uncommitted(const JournalContents& contents,
                                       JournalAssessment assessment) const;

  std::string install_dir_;
  std::string path_;
};
