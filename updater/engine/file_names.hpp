// The names of the files and folders that the updater reads, writes or keeps, stated once, and
// the paths made of them. Names without a "/" are entries of the folder that each comment gives;
// the others are paths below it.
#pragma once

#include <string>
#include <string_view>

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

// ---- The paths made of these names, each made here and nowhere else.

// "<dir>/<name>".
inline std::string entry_of(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

inline std::string archive_in(std::string_view patch_dir) { return entry_of(patch_dir, kArchive); }
inline std::string status_in(std::string_view patch_dir) { return entry_of(patch_dir, kStatus); }
inline std::string settings_in(std::string_view working_dir) {
  return entry_of(working_dir, kSettings);
}
inline std::string updating_in(std::string_view working_dir) {
  return entry_of(working_dir, kUpdatingDir);
}
// The temporary file of the patch numbered `index`, in the run's "updating" folder.
inline std::string patch_file_in(std::string_view working_dir, int index) {
  return entry_of(updating_in(working_dir), std::to_string(index) + kPatchFileSuffix);
}
inline std::string staging_in(std::string_view install_dir) {
  return entry_of(install_dir, kStagingDir);
}
inline std::string kept_updates_in(std::string_view install_dir) {
  return entry_of(install_dir, kKeptUpdates);
}
inline std::string carried_log_in(std::string_view root) { return entry_of(root, kCarriedLog); }
inline std::string journal_in(std::string_view install_dir) {
  return entry_of(install_dir, kJournal);
}
inline std::string staged_mark_in(std::string_view copy) {
  return entry_of(copy, kStagedCompleteMarker);
}
inline std::string replace_dir_of(std::string_view install_dir) {
  return std::string(install_dir) + kReplaceDirSuffix;
}
inline std::string replace_mark_in(std::string_view replace_dir) {
  return entry_of(replace_dir, kReplaceMarker);
}
inline std::string backup_of(std::string_view path) { return std::string(path) + kBackupSuffix; }
// What `path` is first written as before it is renamed over `path`.
inline std::string pending_of(std::string_view path) { return std::string(path) + kPendingSuffix; }

}  // namespace file_names
