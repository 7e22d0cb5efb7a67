// zektool extract: every item of an archive decompressed into a directory, through the
// updater's archive reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/update_status.hpp"
#include "zektool/archive/existing_archive.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/util/safe_paths.hpp"

namespace zektool {
namespace {

// Turns a reader status into the text after "cannot extract item NAME: "; a code not listed is
// shown by its number.
std::string describe_reader_status(int status) {
  switch (status) {
    case kStatusReadError: return "its stored bytes cannot be read";
    case kStatusDecompressFailed: return "its .xz stream does not decode";
    case kStatusEmptyItem: return "it has no stored bytes";
    case kStatusExtractWriteFailed: return "writing it out failed";
    default: return "the archive reader returned " + std::to_string(status);
  }
}

int open_destination(const std::string& directory) {
  // Only the last path component is created, and a path that already exists is accepted; if it is
  // not a directory, the O_DIRECTORY open below fails.
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Failure("cannot create " + directory + ": " + system_error_text());
  }
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot open directory " + directory + ": " + system_error_text());
  return fd;
}

}  // namespace

void extract_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {});
  // Exactly two words: ARCHIVE and DIR.
  const std::vector<std::string>& words = arguments.positional(2, 2);
  ExistingArchive listing(words[0]);

  // Every name is checked before anything is written; a duplicate name is extracted once,
  // with the content that a lookup finds.
  std::vector<std::pair<const ZekEntry*, std::vector<std::string>>> targets;
  std::set<std::string> seen;
  for (const ZekEntry* entry : listing.entries()) {
    // insert(...).second is false for a repeated name, so only the first entry of a name supplies
    // the mode and the path components.
    if (seen.insert(entry->name).second)
      targets.emplace_back(entry, item_path_components(entry->name));
  }

  UpdateArchiveReader reader;
  // The updater's reader opens the archive a second time, separately from the listing that
  // supplied the names.
  if (int status = reader.open_archive(words[0].c_str()); status != kStatusOk) {
    throw Failure("cannot open " + words[0] + " (archive reader status " + std::to_string(status) +
                  ")");
  }
  // The destination is created only after both opens succeeded, so an unreadable archive leaves no
  // new directory.
  UniqueFd directory(open_destination(words[1]));
  for (const auto& [entry, components] : targets) {
    UniqueFile file = create_file_below(directory.get(), components, entry->mode, entry->name);
    int status = reader.extract_to_stream(entry->name, file.get());
    // release() hands the stream to fclose so that UniqueFile does not close it again; a failing
    // close counts as a write failure.
    if (status == kStatusOk && std::fclose(file.release()) != 0) status = kStatusExtractWriteFailed;
    // The first failing item stops the command, and items already written stay in place.
    if (status != kStatusOk) {
      throw Failure("cannot extract item " + std::string(entry->name) + ": " +
                    describe_reader_status(status));
    }
  }
}

}  // namespace zektool
