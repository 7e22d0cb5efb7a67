#include "engine/remove_actions.hpp"

#include <cerrno>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

namespace {

// What the prepare step of a removal checks and the words it logs, for a file and a folder.
struct RemovalChecks {
  const char* prepare_line;    // with the relative path
  const char* status_failure;  // with the named path and errno
  bool (*is_expected_kind)(mode_t mode);
  const char* wrong_kind;  // with the named path
  UpdateStatus wrong_kind_code;
  void (*log_not_writable)(int error);
  UpdateStatus not_writable_code;
};

const RemovalChecks kFileRemoval = {
    "PREPARE REMOVEFILE %s",
    "failed to read file status info: %s, err: %d",
    [](mode_t mode) { return S_ISREG(mode); },
    "path present, but not a file: %s",
    kStatusNotARegularFile,
    [](int error) { log_line("access failed: %d", error); },
    kStatusFileDirNotWritable,
};

const RemovalChecks kDirRemoval = {
    "PREPARE REMOVEDIR %s/",
    "failed to read directory status info: %s, err: %d",
    [](mode_t mode) { return S_ISDIR(mode); },
    "path present, but not a directory: %s",
    kStatusNotADirectory,
    [](int error) { log_line("access failed: %d, %d", -1, error); },
    kStatusDirNotWritable,
};

// The prepare step of both removals: what is missing is skipped and weighs nothing; anything
// else must be of the expected kind, and `writable` (the folder that loses the entry) writable.
// `named` is the path that the messages name.
UpdateStatus prepare_removal(const RemovalChecks& checks, const ActionPath& path, const char* named,
                             const std::string& writable, bool* skip, int* cost) {
  if (!path_exists(path.full.c_str())) {
    *skip = true;
    *cost = 0;
    return kStatusOk;
  }
  log_line(checks.prepare_line, path.rel.c_str());
  struct stat info;
  if (status_of(path.full.c_str(), &info) != kStatusOk) {
    log_line(checks.status_failure, named, errno);
    return kStatusReadError;
  }
  if (!checks.is_expected_kind(info.st_mode)) {
    log_line(checks.wrong_kind, named);
    return checks.wrong_kind_code;
  }
  if (!is_writable(writable.c_str())) {
    checks.log_not_writable(errno);
    return checks.not_writable_code;
  }
  return kStatusOk;
}

}  // namespace

UpdateStatus RemoveFileAction::parse(char* line) { return take_action_path(&line, false, &path_); }

UpdateStatus RemoveFileAction::prepare() {
  return prepare_removal(kFileRemoval, path_, path_.full.c_str(), holding_dir(path_.full), &skip_,
                         &cost);
}

UpdateStatus RemoveFileAction::execute() {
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

void RemoveFileAction::finish(UpdateStatus status) {
  if (skip_) return;
  log_line("FINISH REMOVEFILE %s", path_.rel.c_str());
  log_missing_backup(path_, status, backed_up_);
}

void RemoveFileAction::describe_changes(std::vector<JournalRecord>* changes) const {
  if (!skip_) describe_backup(path_, changes);
}

UpdateStatus RemoveDirAction::parse(char* line) { return take_action_path(&line, true, &path_); }

UpdateStatus RemoveDirAction::prepare() {
  return prepare_removal(kDirRemoval, path_, path_.rel.c_str(), path_.full, &skip_, &cost);
}

UpdateStatus RemoveDirAction::execute() {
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

void RemoveDirAction::finish(UpdateStatus status) {
  if (status != kStatusOk || skip_) return;
  log_line("FINISH REMOVEDIR %s/", path_.rel.c_str());
  // The run's plan removes the folder once empty, right after this.
  if (!path_exists(path_.full.c_str())) log_line("directory no longer exists; skipping");
}
