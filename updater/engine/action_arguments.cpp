#include "engine/action_arguments.hpp"

#include <unistd.h>

#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/manifest.hpp"
#include "engine/tokenizer.hpp"
#include "engine/update_state.hpp"

bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int take_action_path(char** cursor, bool is_dir, ActionPath* path) {
  const char* rel = get_valid_path(cursor, is_dir);
  if (rel == nullptr) return kStatusParseError;
  path->rel = rel;
  path->full = target_path(rel);
  return kStatusOk;
}

int take_argument_separator(char** cursor) {
  return next_token("\"", cursor) == nullptr ? kStatusParseError : kStatusOk;
}

void settle_backup(const ActionPath& path, int status) {
  if (update_state().staged_update) return;
  if (status != kStatusOk) {
    backup_restore(path.full.c_str(), path.rel.c_str());
  } else {
    backup_remove(path.full.c_str());
  }
}

int TestFileCondition::parse(char** cursor) {
  ActionPath test;
  if (take_action_path(cursor, false, &test) != kStatusOk) return kStatusParseError;
  test_file_ = std::move(test.full);
  return take_argument_separator(cursor);
}

bool TestFileCondition::check(bool wanted) {
  if (!test_file_) return false;
  if (path_exists(*test_file_) != wanted) test_file_.reset();
  return holds();
}
