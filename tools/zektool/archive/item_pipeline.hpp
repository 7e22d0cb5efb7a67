// Making an archive's items on every core. Each job makes the stored bytes of one item (or
// decides that it needs none) on one of the pipeline's worker threads, and appends them to that
// worker's own scratch file. The archive is laid out afterwards from those files, with its
// items in a fixed order, so it is the same byte for byte whatever the number of threads, and
// no stored bytes are held in memory however large the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zektool/archive/archive_layout.hpp"
#include "zektool/archive/compression_level.hpp"
#include "zektool/util/files.hpp"
#include "zektool/util/progress_line.hpp"

namespace zektool {

// Where stored bytes lie in a scratch file.
struct StoredBytes {
  std::FILE* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One worker's scratch file, used by that worker alone while the jobs run.
class ItemSpool {
 public:
  explicit ItemSpool(CompressionLevel level);

  // Compresses the file at `path`, or the whole seekable stream `in` (named `what` in
  // messages), at the spool's level into a new .xz stream at the end of the spool (see
  // xz_item.hpp).
  StoredBytes compress_file(const std::string& path);
  StoredBytes compress_stream(std::FILE* in, const std::string& what);
  // Flushes what was appended, so that it can be read back; throws Failure.
  void flush();

 private:
  UniqueFile file_;
  std::uint64_t end_ = 0;
  CompressionLevel level_;
};

// The archive item `name` with permission bits `mode` whose stored bytes are `stored`. Throws
// Failure when they exceed the format's 4 GiB.
Item make_item(const std::string& name, std::uint32_t mode, const StoredBytes& stored);

// The number of CPUs that this process may run on (at least 1).
unsigned available_cpus();

// The value of a --threads option: a whole number from 1 to 1024, or available_cpus() when the
// option was not given. Throws UsageError for anything else.
unsigned parse_thread_count(const std::optional<std::string>& option);

class ItemPipeline {
 public:
  // `threads` workers, each with its own spool that compresses at `level`.
  ItemPipeline(unsigned threads, CompressionLevel level);
  ItemPipeline(const ItemPipeline&) = delete;
  ItemPipeline& operator=(const ItemPipeline&) = delete;

  // Runs job(i, spool) for every i below `costs.size()`, the jobs of the largest cost (the
  // input bytes they read) first, so that a large job near the end does not leave the other
  // threads idle. Each finished job advances `progress` by its cost; the calling thread redraws
  // it while it waits. After a failure no new job starts; the first failure is rethrown once
  // every thread has stopped. On return every spool is flushed.
  void run(const std::vector<std::uint64_t>& costs,
           const std::function<void(std::size_t, ItemSpool&)>& job, ProgressLine& progress);

 private:
  std::vector<std::unique_ptr<ItemSpool>> spools_;
};

}  // namespace zektool
