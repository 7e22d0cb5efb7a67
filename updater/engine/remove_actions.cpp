#include "engine/remove_actions.hpp"

#include <cerrno>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

int RemoveFileAction::parse(char* line) { return take_action_path(&line, false, &path_); }

int RemoveFileAction::prepare() {
  if (!path_exists(path_.full.c_str())) {
    skip_ = true;
    cost = 0;
    return kStatusOk;
  }
  log_line("PREPARE REMOVEFILE %s", path_.rel.c_str());
  struct stat info;
  if (!status_of(path_.full.c_str(), &info)) {
    log_line("failed to read file status info: %s, err: %d", path_.full.c_str(), errno);
    return kStatusReadError;
  }
  if (!S_ISREG(info.st_mode)) {
    log_line("path present, but not a file: %s", path_.full.c_str());
    return kStatusNotARegularFile;
  }
  if (!is_writable(holding_dir(path_.full).c_str())) {
    log_line("access failed: %d", errno);
    return kStatusFileDirNotWritable;
  }
  return kStatusOk;
}

int RemoveFileAction::execute() {
  if (skip_) return kStatusOk;
  log_line("EXECUTE REMOVEFILE %s", path_.rel.c_str());
  if (!path_exists(path_.full.c_str())) {
    log_line("file cannot be removed because it does not exist; skipping");
    skip_ = true;
    return kStatusOk;
  }
  if (update_state().staged_update) return ensure_remove(path_.full.c_str());
  const UpdateStatus result = backup_create(path_.full.c_str());
  if (result != kStatusOk) {
    log_line("backup_create failed: %d", result);
    return result;
  }
  backed_up_ = true;
  return kStatusOk;
}

void RemoveFileAction::finish(int status) {
  if (skip_) return;
  log_line("FINISH REMOVEFILE %s", path_.rel.c_str());
  settle_backup(path_, status, backed_up_);
}

void RemoveFileAction::describe_changes(std::vector<JournalRecord>* changes) const {
  if (!skip_) describe_backup(path_, changes);
}

int RemoveDirAction::parse(char* line) { return take_action_path(&line, true, &path_); }

int RemoveDirAction::prepare() {
  if (!path_exists(path_.full.c_str())) {
    skip_ = true;
    cost = 0;
    return kStatusOk;
  }
  log_line("PREPARE REMOVEDIR %s/", path_.rel.c_str());
  struct stat info;
  if (!status_of(path_.full.c_str(), &info)) {
    log_line("failed to read directory status info: %s, err: %d", path_.rel.c_str(), errno);
    return kStatusReadError;
  }
  if (!S_ISDIR(info.st_mode)) {
    log_line("path present, but not a directory: %s", path_.rel.c_str());
    return kStatusNotADirectory;
  }
  if (!is_writable(path_.full.c_str())) {
    log_line("access failed: %d, %d", -1, errno);
    return kStatusDirNotWritable;
  }
  return kStatusOk;
}

int RemoveDirAction::execute() {
  if (skip_) return kStatusOk;
  log_line("EXECUTE REMOVEDIR %s/", path_.rel.c_str());
  if (!path_exists(path_.full.c_str())) {
    log_line("directory no longer exists; skipping");
    skip_ = true;
  }
  return kStatusOk;
}

void RemoveDirAction::describe_changes(std::vector<JournalRecord>* changes) const {
  if (!skip_) changes->push_back({JournalRecord::Kind::kDirectoryRemoval, path_.rel, {}});
}

void RemoveDirAction::finish(int status) {
  if (status != kStatusOk || skip_) return;
  log_line("FINISH REMOVEDIR %s/", path_.rel.c_str());
  if (!path_exists(path_.full.c_str())) {
    log_line("directory no longer exists; skipping");
    return;
  }
  const int removed = remove_directory(path_.full.c_str());
  if (removed != 0) {
    log_line("non-fatal error removing directory: %s/, rv: %d, err: %d", path_.rel.c_str(), removed,
             errno);
  }
}
