// The names of the files and folders that the updater reads, writes or keeps, stated once.
// Names without a "/" are entries of the folder that each comment gives; the others are paths
// below it.
#pragma once

namespace file_names {

// In the patch directory.
inline constexpr char kArchive[] = "update.zek";
inline constexpr char kStatus[] = "update.status";
inline constexpr char kLog[] = "update.log";

// In the working directory (the apply-to-dir).
inline constexpr char kSettings[] = "update-settings.ini";
inline constexpr char kUpdatingDir[] = "updating";               // the run's temporary folder
inline constexpr char kPatchFileSuffix[] = ".patch";             // "<n>.patch" in kUpdatingDir

// Beside a file that an in-place update replaces or removes.
inline constexpr char kBackupSuffix[] = ".qel-backup";

// In the installation.
inline constexpr char kStagingDir[] = "updated";     // where a staged copy waits for its swap
inline constexpr char kKeptUpdates[] = "updates/0";  // never copied into a staged copy
inline constexpr char kCarriedLog[] = "updates/last-update.log";  // moved into the new tree
inline constexpr char kJournal[] = ".qel-journal";   // the in-place run's journal

// In a staged copy: written as its very last step, so that only a complete copy is swapped in.
inline constexpr char kStagedCompleteMarker[] = ".qel-staged-complete";

// Beside the installation: the replace request's folder "<install>.bak", and the marker inside
// it that tells a folder of the updater's own from one that someone else made.
inline constexpr char kReplaceDirSuffix[] = ".bak";
inline constexpr char kReplaceMarker[] = ".qel-replace";

// What a file is first written as before it is renamed over its final name ("<name>.new").
inline constexpr char kPendingSuffix[] = ".new";

}  // namespace file_names
