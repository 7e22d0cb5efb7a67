// An archive read back through the archive library's container reader, for inspection and for
// rewriting: its items in stored order, and its header (signature entries and header blocks),
// which zektool parses itself because the updater's reader has no use for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/zek_container.hpp"
#include "zektool/archive/archive_layout.hpp"

namespace zektool {

struct ZekArchiveCloser {
  void operator()(ZekArchive* archive) const { zek_close(archive); }
};
using UniqueZekArchive = std::unique_ptr<ZekArchive, ZekArchiveCloser>;

// Opens `path` with zek_open; throws Failure "cannot open PATH: REASON" when it cannot be read.
UniqueZekArchive open_zek_archive(const std::string& path);

class ExistingArchive {
 public:
  // Opens the archive and loads its index; throws Failure when the file cannot be opened or
  // its index cannot be read.
  explicit ExistingArchive(const std::string& path);

  ZekArchive* handle() const { return archive_.get(); }
  // Every index entry, in the order of their stored bytes in the file.
  const std::vector<const ZekEntry*>& entries() const { return entries_; }
  // The archive as a layout whose items refer to this archive's stream, so that writing it
  // copies their stored bytes unchanged. Throws Failure for a malformed header.
  ArchiveLayout layout() const;

 private:
  std::string path_;
  UniqueZekArchive archive_;
  std::vector<const ZekEntry*> entries_;
};

}  // namespace zektool
