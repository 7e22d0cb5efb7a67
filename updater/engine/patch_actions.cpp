/*
 * Implements the patch action. `parse` takes the quoted archive item name and the target path.
 * `prepare` extracts that item into a numbered temporary file and closes it again. `execute`
 * reopens that file and reads its header into `header_`. It then loads and checks the old file
 * against that header, moves the old file aside or removes it, writes the patched output, and
 * deletes the temporary file. `LoadSourceFile` relies on `header_` being filled first, so it only
 * works after `read_patch_header`. `finish` and `describe_changes` then report the backup that
 * execute made.
 */
#include "engine/patch_actions.hpp"

#include <cerrno>
#include <new>

#include "archive/archive_reader.hpp"
#include "archive/update_status.hpp"
#include "engine/file_names.hpp"
#include "engine/file_ops.hpp"
#include "engine/run_log.hpp"
#include "engine/tokenizer.hpp"
#include "engine/update_state.hpp"

// Each prepare takes the next value, so patch actions prepared in list order get the numbers 0, 1,
// 2 and so on.
int patch_counter = 0;

namespace {

// "<working_dir>/updating/<index>.patch", or empty when it would not fit a path buffer.
std::string temporary_patch_path(int index) {
  std::string path = file_names::patch_file_in(update_state().working_dir, index);
  // A path that is too long yields an empty string, which prepare turns into a write error.
  return FsPath::fits(path) ? path : std::string();
}

// Closes the new file after checking that it holds exactly the declared target length: the
// stream's position, since the reserved space already gave the file that size.
UpdateStatus close_patched_file(FileStream output, UpdateStatus result,
                                std::uint32_t target_length) {
  off_t written = 0;
  // Each check runs only while `result` is still 0, so the first failure is the one returned. A
  // failure passed in from `apply_patch` skips both length checks, but the stream is still closed.
  if (result == kStatusOk && written_length(output.get(), &written) != kStatusOk) {
    result = kStatusPatchWriteFailed;
  }
  if (result == kStatusOk && written != static_cast<off_t>(target_length)) {
    log_line("patched file size %lld does not match expected size %u",
             static_cast<long long>(written), target_length);
    result = kStatusCorruptPatch;
  }
  // A failed close replaces only a success, never an earlier error.
  if (close_stream(std::move(output)) != kStatusOk && result == kStatusOk) {
    result = kStatusPatchWriteFailed;
  }
  return result;
}

}  // namespace

PatchFileAction::~PatchFileAction() { release_patch(); }

void PatchFileAction::release_patch() {
  if (!patch_path_.empty()) {
    ignore_status(remove_file(patch_path_.c_str()), "the run's updating folder goes at its end");
    // Clearing the path means a later call, such as from the destructor after execute, only resets
    // the buffer.
    patch_path_.clear();
  }
  source_buffer_.reset();
}

UpdateStatus PatchFileAction::parse(char* line) {
  patch_name_ = next_token("\"", &line);
  // A missing name, or a null rest of the line after it, is a parse error.
  if (patch_name_ == nullptr || line == nullptr) return kStatusParseError;
  const UpdateStatus result = take_argument_separator(&line);
  return result != kStatusOk ? result
                              : take_action_path(&line, false, &path_, LastComponent::kReadThrough);
}

UpdateStatus PatchFileAction::prepare() {
  log_line("PREPARE PATCH %s", path_.rel.c_str());
  // The index is taken before the path is checked, so a path that is refused still uses up its
  // number.
  patch_index_ = patch_counter++;
  patch_path_ = temporary_patch_path(patch_index_);
  if (patch_path_.empty()) return kStatusWriteError;
  ignore_status(remove_file(patch_path_.c_str()),
                "usually nothing is there; a leftover is replaced");
  // Closed again until execute, so that an update of any number of patches holds one file open.
  UpdateResult<FileStream> patch = open_stream(patch_path_.c_str(), "wb+");
  if (!patch) return patch.status();
  const UpdateStatus result = update_archive_reader().extract_to_stream(patch_name_, patch->get());
  if (result != kStatusOk) return result;
  // The close status becomes prepare's result, so a failed close fails the action.
  return close_stream(std::move(patch).value());
}

UpdateStatus PatchFileAction::execute() {
  log_line("EXECUTE PATCH %s", path_.rel.c_str());
  const char* rel_path = path_.rel.c_str();
  const char* file = path_.full.c_str();
  UpdateResult<FileStream> opened_patch = open_stream(patch_path_.c_str(), "rb");
  if (!opened_patch) return opened_patch.status();
  FileStream patch = std::move(opened_patch).value();
  // `header_` is filled here; `LoadSourceFile` then checks the old file against its
  // `source_length` and `source_crc32`.
  UpdateStatus result = read_patch_header(patch.get(), &header_);
  if (result != kStatusOk) return result;

  // A link there that stays inside is read through; a FIFO or a device is never opened.
  {
    // Closed again before the file is moved aside.
    const UpdateResult<FileStream> source = open_regular_for_reading(file, true);
    if (!source) {
      log_line("unable to open destination file: %s, err: %d", rel_path, errno);
      return source.status();
    }
    result = LoadSourceFile(source->get());
  }
  if (result != kStatusOk) {
    log_line("LoadSourceFile failed");
    return result;
  }

  // The old file's mode is read before the file is moved or removed, so that `open_and_set_mode`
  // can give it to the new file.
  struct stat info;
  if (status_of(file, &info) != kStatusOk) {
    log_line("failed to read file status info: %s, err: %d", rel_path, errno);
    return kStatusReadError;
  }
  // The new file takes the old entry's place and never writes through it: moved to its backup
  // in place, removed in a staged copy (where it may be a link into the installation).
  if (!update_state().staged_update) {
    result = backup_create(file);
    if (result != kStatusOk) return result;
    // Set only after a successful backup, so `finish` and the plan are told of a backup only when
    // one exists.
    backed_up_ = true;
  } else {
    result = ensure_remove(file);
    if (result != kStatusOk) return result;
  }
  UpdateResult<FileStream> opened_output = open_and_set_mode(file, "wb+", info.st_mode);
  if (!opened_output) {
    log_line("unable to create new file: %s, err: %d", rel_path, errno);
    return kStatusPatchedFileNotCreated;
  }
  FileStream output = std::move(opened_output).value();
  reserve_space(output.get(), header_.target_length);
  result = apply_patch(header_, patch.get(), source_buffer_.get(), output.get());
  // The patch stream is closed before `release_patch` deletes its file and frees the source
  // buffer.
  patch.reset();
  release_patch();
  // The output length is checked against `target_length` only after the temporary file and the
  // source buffer are already released.
  return close_patched_file(std::move(output), result, header_.target_length);
}

UpdateStatus PatchFileAction::LoadSourceFile(std::FILE* source) {
  struct stat info;
  if (stream_status(source, &info) != kStatusOk) {
    log_line("LoadSourceFile: unable to stat destination file: %s, err: %d", path_.rel.c_str(),
             errno);
    return kStatusReadError;
  }
  // The size is checked before allocating, so the buffer is only ever sized from the header's
  // length once the file matches it.
  if (info.st_size != static_cast<off_t>(header_.source_length)) {
    log_line("LoadSourceFile: destination file size %d does not match expected size %d",
             static_cast<int>(info.st_size), static_cast<int>(header_.source_length));
    return kStatusPatchSourceSize;
  }
  std::size_t size = header_.source_length;
  // The nothrow form of `new` makes an allocation failure return status 13 here instead of
  // throwing.
  source_buffer_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!source_buffer_) return kStatusBufferNoMemory;
  if (read_exact(source, source_buffer_.get(), size) != kStatusOk) {
    log_line("LoadSourceFile: error reading destination file: %s", path_.rel.c_str());
    return kStatusReadError;
  }
  // The checksum covers exactly `source_length` bytes, the whole old file.
  std::uint32_t crc = patch_crc32(source_buffer_.get(), size);
  if (crc != header_.source_crc32) {
    log_line("LoadSourceFile: destination file crc %d does not match expected crc %d",
             static_cast<int>(crc), static_cast<int>(header_.source_crc32));
    return kStatusPatchSourceCrc;
  }
  return kStatusOk;
}

void PatchFileAction::finish(UpdateStatus status) {
  log_line("FINISH PATCH %s", path_.rel.c_str());
  log_missing_backup(path_, status, backed_up_);
}

void PatchFileAction::describe_changes(std::vector<JournalRecord>* changes) const {
  describe_backup(path_, changes);
}
