#include "engine/manifest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/manifest_format.hpp"
#include "archive/update_status.hpp"
#include "engine/add_actions.hpp"
#include "engine/file_ops.hpp"
#include "engine/patch_actions.hpp"
#include "engine/remove_actions.hpp"
#include "engine/run_log.hpp"
#include "engine/tokenizer.hpp"
#include "engine/update_state.hpp"

namespace {

// Calls handle(token, rest) for each line of `text` that is not a comment, stopping at the
// first non-zero result. `rest` starts right after the one blank or tab that ended the token
// and is null when the token ended the line. A line of blanks only is logged with `owner`'s
// name and fails with 5.
template <typename Handler>
UpdateStatus for_each_manifest_line(char* text, const char* owner, Handler handle) {
  char* lines = text;
  while (char* line = next_token(manifest_format::kLineBreaks, &lines)) {
    if (line[0] == manifest_format::kCommentMark) continue;
    char* rest = line;
    char* token = next_token(manifest_format::kTokenDelimiters, &rest);
    if (token == nullptr) {
      log_line("%s: token not found in manifest", owner);
      return kStatusParseError;
    }
    const UpdateStatus result = handle(token, rest);
    if (result != kStatusOk) return result;
  }
  return kStatusOk;
}

// The action that a manifest token stands for; null for tokens that name none.
std::unique_ptr<Action> make_manifest_action(const char* token) {
  using namespace manifest_format;
  if (std::strcmp(token, kRemoveToken) == 0) return std::make_unique<RemoveFileAction>();
  if (std::strcmp(token, kRmdirToken) == 0) return std::make_unique<RemoveDirAction>();
  if (std::strcmp(token, kAddToken) == 0) return std::make_unique<AddFileAction>();
  if (std::strcmp(token, kPatchToken) == 0) return std::make_unique<PatchFileAction>();
  if (std::strcmp(token, kAddIfToken) == 0) return std::make_unique<AddIfFileAction>();
  if (std::strcmp(token, kAddIfNotToken) == 0) return std::make_unique<AddIfNotFileAction>();
  if (std::strcmp(token, kPatchIfToken) == 0) return std::make_unique<PatchIfFileAction>();
  return nullptr;
}

UpdateStatus parse_and_append(std::unique_ptr<Action> action, char* rest, ActionList* list) {
  const UpdateStatus result = action->parse(rest);
  if (result != kStatusOk) return result;
  list->append(std::move(action));
  return kStatusOk;
}

// The type line's value; "complete" brings in the precomplete removals.
UpdateStatus apply_update_type(char* rest, ActionList* list) {
  const char* type = next_token(manifest_format::kQuote, &rest);
  if (type == nullptr) {
    log_line("DoUpdate: update type not found in manifest");
    return kStatusParseError;
  }
  log_line("UPDATE TYPE %s", type);
  return std::strcmp(type, manifest_format::kCompleteType) == 0 ? AddPreCompleteActions(list) : kStatusOk;
}

UpdateStatus expand_recursive_removal(char* rest, ActionList* list) {
  const char* dir = next_token(manifest_format::kQuote, &rest);
  if (dir == nullptr || dir[std::strlen(dir) - 1] != manifest_format::kDirectorySuffix) {
    return kStatusParseError;
  }
  return add_dir_entries(dir, list);
}

// Appends the removal of one entry of a recursive removal, as the line `remove "path"` (or
// `rmdir "path/"`) would, with the path made relative to the target directory.
UpdateStatus add_entry_removal(const std::string& full_path, bool is_dir, ActionList* list) {
  const std::size_t base_length = std::strlen(target_base_dir());
  const std::string rel = full_path.substr(base_length + 1) + (is_dir ? "/" : "");
  if (!FsPath::fits(rel)) return kStatusParseError;
  std::string quoted = "\"" + rel + "\"";
  std::unique_ptr<Action> action;
  if (is_dir) {
    action = std::make_unique<RemoveDirAction>();
  } else {
    action = std::make_unique<RemoveFileAction>();
  }
  return parse_and_append(std::move(action), quoted.data(), list) == kStatusOk ? kStatusOk
                                                                               : kStatusParseError;
}

}  // namespace

std::unique_ptr<char[]> GetManifestContents(const char* path) {
  ReadStage stage;
  UpdateResult<WholeFile> whole = read_whole_file(path, &stage);
  if (whole) return std::move(whole->text);
  if (whole.status() == kStatusReadError) {
    const char* what = stage == ReadStage::kOpen     ? "opening"
                       : stage == ReadStage::kStatus ? "stating"
                                                     : "reading";
    log_line("GetManifestContents: error %s manifest file: %s", what, path);
  }
  return nullptr;
}

UpdateStatus parse_manifest(char* text, ActionList* list) {
  bool first_line = true;
  return for_each_manifest_line(text, "DoUpdate", [&](char* token, char* rest) {
    bool type_line_allowed = first_line;
    first_line = false;
    if (type_line_allowed && std::strcmp(token, manifest_format::kTypeToken) == 0) {
      return apply_update_type(rest, list);
    }
    if (std::strcmp(token, manifest_format::kRmrfdirToken) == 0) return expand_recursive_removal(rest, list);
    std::unique_ptr<Action> action = make_manifest_action(token);
    if (!action) {
      log_line("DoUpdate: unknown token: %s", token);
      return kStatusParseError;
    }
    return parse_and_append(std::move(action), rest, list);
  });
}

UpdateStatus AddPreCompleteActions(ActionList* list) {
  if (!stays_beneath("AddPreCompleteActions", target_base_dir(), manifest_format::kPrecompleteName,
                     true)) {
    return kStatusParseError;
  }
  std::unique_ptr<char[]> text =
      GetManifestContents(target_path(manifest_format::kPrecompleteName).c_str());
  if (!text) {
    log_line("AddPreCompleteActions: error getting contents of precomplete manifest");
    return kStatusOk;
  }
  return for_each_manifest_line(text.get(), "AddPreCompleteActions", [&](char* token, char* rest) {
    if (std::strcmp(token, manifest_format::kRemoveToken) == 0) {
      return parse_and_append(std::make_unique<RemoveFileAction>(), rest, list);
    }
    if (std::strcmp(token, manifest_format::kRmdirToken) == 0) {
      return parse_and_append(std::make_unique<RemoveDirAction>(), rest, list);
    }
    if (std::strcmp(token, manifest_format::kRemoveCcToken) == 0) return kStatusOk;
    log_line("AddPreCompleteActions: unknown token: %s", token);
    return kStatusParseError;
  });
}

UpdateStatus add_dir_entries(const char* dir, ActionList* list) {
  std::string root = target_path(dir);
  root.pop_back();  // the trailing "/"
  if (!FsPath::fits(root)) return kStatusParseError;
  // The walk never follows a link inside the tree, nor the root itself; the way to the root must
  // not leave the target directory either.
  const std::string_view rel(dir, std::strlen(dir) - 1);
  if (!stays_beneath("add_dir_entries", target_base_dir(), rel, false)) return kStatusParseError;
  return walk_tree_deepest_first(root.c_str(), [&](const std::string& path, TreeEntryKind kind) {
    if (kind == TreeEntryKind::kOther) {
      log_line("add_dir_entries: found a non-standard file: %s", path.c_str());
    }
    return add_entry_removal(path, kind == TreeEntryKind::kDirectory, list);
  });
}
