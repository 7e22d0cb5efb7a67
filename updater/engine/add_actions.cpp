#include "engine/add_actions.hpp"

#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/update_status.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/update_state.hpp"

namespace {

// Makes the file `file` from archive item `name`, with the item's permission bits (filtered by
// the creation mask). 0, 6 (no such item, nothing is made), 7, 39, 40 or 70.
UpdateStatus extract_item(const char* name, const char* file) {
  UpdateArchiveReader& reader = update_archive_reader();
  mode_t mode = 0;
  UpdateStatus result = reader.item_mode(name, &mode);
  if (result != kStatusOk) return result;
  UpdateResult<FileStream> out = create_file(file, mode);
  if (!out) return out.status();
  result = reader.extract_to_stream(name, out->get());
  // Data still buffered that cannot be written is a short write too.
  const UpdateStatus closed = close_stream(std::move(out).value());
  return result != kStatusOk || closed == kStatusOk ? result : kStatusExtractWriteFailed;
}

}  // namespace

UpdateStatus AddFileAction::parse(char* line) { return take_action_path(&line, false, &path_); }

UpdateStatus AddFileAction::prepare() {
  log_line("PREPARE ADD %s", path_.rel.c_str());
  return kStatusOk;
}

UpdateStatus AddFileAction::execute() {
  log_line("EXECUTE ADD %s", path_.rel.c_str());
  const char* file = path_.full.c_str();
  UpdateStatus result;
  // A symbolic link there is replaced like a file, never written through.
  if (!entry_exists(file)) {
    result = ensure_parent_dir(file);
  } else if (update_state().staged_update) {
    result = ensure_remove(file);
  } else {
    result = backup_create(file);
    backed_up_ = result == kStatusOk;
  }
  if (result != kStatusOk) return result;
  return extract_item(path_.rel.c_str(), file);
}

void AddFileAction::finish(UpdateStatus status) {
  log_line("FINISH ADD %s", path_.rel.c_str());
  log_missing_backup(path_, status, backed_up_);
}

void AddFileAction::describe_changes(std::vector<JournalRecord>* changes) const {
  if (entry_exists(path_.full.c_str())) {
    describe_backup(path_, changes);
    return;
  }
  // The folders that execute will create above the file, from the top down, then the file.
  for (std::size_t slash = path_.rel.find('/'); slash != std::string::npos;
       slash = path_.rel.find('/', slash + 1)) {
    const std::string folder = path_.rel.substr(0, slash);
    std::optional<FsPath> full = FsPath::join("describe_changes", target_base_dir(), folder);
    if (full && !entry_exists(full->c_str())) {
      changes->push_back({JournalRecord::Kind::kNewDirectory, folder, {}});
    }
  }
  if (!entry_exists(path_.full.c_str())) {
    changes->push_back({JournalRecord::Kind::kNewFile, path_.rel, {}});
  }
}
