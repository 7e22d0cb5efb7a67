/*
 * Reads and checks the quoted arguments of manifest lines for the action classes, and helps their
 * finish and plan steps. Each path argument goes through get_valid_path, then take_action_path,
 * before an action keeps it. TestFileCondition holds the test path until prepare, when one
 * existence check either keeps or drops it.
 */
#include "engine/action_arguments.hpp"

#include <cstring>

#include "archive/manifest_format.hpp"
#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/tokenizer.hpp"
#include "engine/update_state.hpp"

char* get_valid_path(char** cursor, bool is_dir) {
  using manifest_format::PathFault;
  // Null when the line has no further quoted token.
  char* path = next_token(manifest_format::kQuote, cursor);
  if (path == nullptr) {
    log_line("get_valid_path: unable to determine path: %s", "");
    return nullptr;
  }
  PathFault fault = manifest_format::check_path(path);
  if (fault == PathFault::kAbsolute) {
    log_line("get_valid_path: path must be relative: %s", path);
    return nullptr;
  }
  if (is_dir) {
    char* last = path + std::strlen(path) - 1;
    if (*last != manifest_format::kDirectorySuffix) {
      log_line("get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return nullptr;
    }
    *last = '\0';
    // Checked again without the "/", so the ".." and length results below apply to the path as it
    // is stored.
    fault = manifest_format::check_path(path);
  }
  if (fault == PathFault::kParentReference) {
    log_line("get_valid_path: paths must not contain '..': %s", path);
    return nullptr;
  }
  // The full path (base, "/", path) must fit a path buffer; it is refused, never cut.
  if (fault == PathFault::kTooLong || !FsPath::fits(target_path(path))) {
    log_line("get_valid_path: path is too long: %s", path);
    return nullptr;
  }
  return path;
}

UpdateStatus take_action_path(char** cursor, bool is_dir, ActionPath* path, LastComponent last) {
  const char* rel = get_valid_path(cursor, is_dir);
  if (rel == nullptr) return kStatusParseError;
  // The last component is followed only for paths that are read through; a taken path's last
  // component may itself be a link.
  if (!stays_beneath("get_valid_path", target_base_dir(), rel, last == LastComponent::kReadThrough)) {
    return kStatusParseError;
  }
  path->rel = rel;
  path->full = target_path(rel);
  return kStatusOk;
}

UpdateStatus take_argument_separator(char** cursor) {
  // For `"a" "b"`, after taking a, this token is the single space before the opening quote of b.
  return next_token(manifest_format::kQuote, cursor) == nullptr ? kStatusParseError : kStatusOk;
}

void log_missing_backup(const ActionPath& path, UpdateStatus status, bool made_backup) {
  // Only a failed in-place update has backups to restore, so success and staged updates log
  // nothing.
  if (status != kStatusOk && !made_backup && !update_state().staged_update) {
    log_line("backup_restore: backup file doesn't exist: %s%s", path.rel.c_str(),
             file_names::kBackupSuffix);
  }
}

void describe_backup(const ActionPath& path, std::vector<JournalRecord>* changes) {
  // A file with no identity, such as one that does not exist, gets no backup record.
  if (const UpdateResult<FileIdentity> original = identity_of(path.full.c_str())) {
    changes->push_back({JournalRecord::Kind::kBackup, path.rel, original.value()});
  }
}

UpdateStatus TestFileCondition::parse(char** cursor) {
  ActionPath test;
  // Only its existence is asked, but that follows a link there too.
  if (take_action_path(cursor, false, &test, LastComponent::kReadThrough) != kStatusOk) {
    return kStatusParseError;
  }
  test_file_ = std::move(test.full);
  return take_argument_separator(cursor);
}

bool TestFileCondition::check(bool wanted) {
  if (!test_file_) return false;
  // For add-if (wanted true) with no test file, the path is dropped and holds() turns false for
  // every later pass.
  if (path_exists(test_file_->c_str()) != wanted) test_file_.reset();
  return holds();
}
