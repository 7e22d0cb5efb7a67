// What the action classes share: reading the quoted arguments of a manifest line, the finish
// pass's word on a missing backup, and the conditional form of an action. Every argument is taken
// with the tokenizer and the delimiter double quote; between two arguments one more such token
// swallows the separator (normally one space). Every failure is a parse error, 5.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/update_status.hpp"
#include "engine/journal.hpp"

// A manifest path as an action keeps it: relative as the manifest gives it (a directory without
// its trailing "/"), and the full path of the file it names (target_path).
struct ActionPath {
  std::string rel;
  std::string full;
};

// Takes the next double-quoted path from `*cursor` and checks it against the manifest's path
// rule (archive/manifest_format.hpp): relative, no ".." anywhere, a directory (`is_dir`) with a
// trailing "/" that is removed here, and a full target path of at most 1023 characters. The
// path (inside the text), or null after logging why not.
char* get_valid_path(char** cursor, bool is_dir);

// How an action uses the last component of its path: replaced or removed as it is (a symbolic
// link there is the entry itself), or read through (a link there is followed).
enum class LastComponent { kTaken, kReadThrough };

// Takes the next path argument through get_valid_path and checks that it stays beneath the
// folder it applies to (stays_beneath, file_ops.hpp), the last component included when it is
// read through. 0 or 5.
UpdateStatus take_action_path(char** cursor, bool is_dir, ActionPath* path,
                              LastComponent last = LastComponent::kTaken);

// Consumes the text between the closing quote of one argument and the opening quote of the
// next. 0, or 5 when the line ends first.
UpdateStatus take_argument_separator(char** cursor);

// In the finish pass of a failed in-place update (`status` not 0): logs that the action has no
// backup of `path`'s file of its own to move back when it made none (`made_backup`). The run's
// plan (run_plan.hpp) moves back the backups that there are.
void log_missing_backup(const ActionPath& path, UpdateStatus status, bool made_backup);

// Appends the journal record of the backup that the action will make of `path`'s file.
void describe_backup(const ActionPath& path, std::vector<JournalRecord>* changes);

// The test file of "add-if", "add-if-not" and "patch-if": whether the file exists at prepare
// time decides whether the action does anything at all.
class TestFileCondition {
 public:
  // Takes the test path and the separator after it. 0 or 5.
  UpdateStatus parse(char** cursor);

  // Checks the test file once; when its existence differs from `wanted` the condition is
  // dropped and the action is skipped from then on. True when the action goes ahead.
  bool check(bool wanted);

  // Until check(), whether the condition was given at all; afterwards whether it held.
  bool holds() const { return test_file_.has_value(); }

 private:
  std::optional<std::string> test_file_;
};

// The conditional form of an action (add-if, add-if-not, patch-if): its line starts with the
// test path; the action is prepared, executed and finished only when the test file's
// existence at prepare time is `kWanted`, and otherwise logs and does nothing.
template <class BaseAction, bool kWanted>
class ConditionalAction : public BaseAction {
 public:
  UpdateStatus parse(char* line) override {
    const UpdateStatus result = condition_.parse(&line);
    return result != kStatusOk ? result : BaseAction::parse(line);
  }
  UpdateStatus prepare() override {
    return condition_.check(kWanted) ? BaseAction::prepare() : kStatusOk;
  }
  UpdateStatus execute() override { return condition_.holds() ? BaseAction::execute() : kStatusOk; }
  void finish(UpdateStatus status) override {
    if (condition_.holds()) BaseAction::finish(status);
  }
  void describe_changes(std::vector<JournalRecord>* changes) const override {
    if (condition_.holds()) BaseAction::describe_changes(changes);
  }
  // Before prepare, when the condition is not checked yet, the item is named in case it holds.
  const char* item_read_in(typename BaseAction::Pass pass) const override {
    return condition_.holds() ? BaseAction::item_read_in(pass) : nullptr;
  }

 private:
  TestFileCondition condition_;
};
