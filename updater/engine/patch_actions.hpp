// The patches: "patch" rebuilds a file from its old bytes and a binary patch item of the
// archive; "patch-if" only when a test file exists at prepare time. prepare extracts the patch
// item into a numbered temporary file "<working_dir>/updating/<n>.patch" and closes it, so that
// a patch holds no file open between its passes; execute checks the
// old file's size (2) and checksum (4) against the patch before touching it, moves it to its
// backup in an in-place update, and writes the new file with the old file's mode. A patch that
// does not produce exactly the target length it declares is corrupt (41); the run's plan
// restores the backup of a failed update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "archive/patch.hpp"
#include "engine/action.hpp"
#include "engine/action_arguments.hpp"

// The number of the next temporary patch file of the process, counting from 0.
extern int patch_counter;

class PatchFileAction : public Action {
 public:
  PatchFileAction() = default;
  ~PatchFileAction() override;

  UpdateStatus parse(char* line) override;
  UpdateStatus prepare() override;
  UpdateStatus execute() override;
  void finish(UpdateStatus status) override;
  void describe_changes(std::vector<JournalRecord>* changes) const override;
  const char* item_read_in(Pass pass) const override {
    return pass == Pass::kPrepare ? patch_name_ : nullptr;
  }

  // Reads the whole file to patch from `source` into the source buffer after checking its size
  // (2) and patch checksum (4) against the patch header. 0, 2, 4, 6 or 13.
  UpdateStatus LoadSourceFile(std::FILE* source);

 private:
  // Deletes the temporary patch file and releases what execute needed.
  void release_patch();

  const char* patch_name_ = nullptr;  // inside the manifest text, which outlives the action
  ActionPath path_;
  int patch_index_ = -1;
  PatchHeader header_{};
  std::unique_ptr<std::uint8_t[]> source_buffer_;
  std::string patch_path_;
  bool backed_up_ = false;  // execute moved the old file to its backup
};

using PatchIfFileAction = ConditionalAction<PatchFileAction, true>;
