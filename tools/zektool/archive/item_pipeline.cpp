/*
 * Runs item-making jobs on a fixed set of worker threads, each with its own ItemSpool scratch
 * file. run() orders the job indices by cost and hands them out through a shared atomic counter.
 * Meanwhile the calling thread redraws progress every 250 ms until every worker has stopped. It
 * then rethrows the first failure or flushes every spool. A spool records where each appended
 * stream starts and how long it is, so a job gets offsets into the scratch file without seeking.
 * The file also reports the usable CPU count and parses --threads.
 */
#include "zektool/archive/item_pipeline.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "zektool/archive/xz_item.hpp"
#include "zektool/util/failure.hpp"

namespace zektool {
namespace {

constexpr unsigned kMaxThreads = 1024;
constexpr std::chrono::milliseconds kRedrawInterval(250);

// Job indices in the order they are taken: largest cost first, ties in index order.
std::vector<std::size_t> schedule(const std::vector<std::uint64_t>& costs) {
  std::vector<std::size_t> order(costs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable sorting keeps equal-cost jobs in index order; costs {5, 9, 5} give the order {1, 0, 2}.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });
  return order;
}

}  // namespace

// std::tmpfile's file is removed when it is closed or the program ends normally.
ItemSpool::ItemSpool(CompressionLevel level) : file_(std::tmpfile()), level_(level) {
  if (!file_) throw Failure("cannot create a scratch file: " + system_error_text());
}

StoredBytes ItemSpool::compress_file(const std::string& path) {
  // end_ is where this stream begins. Only one worker appends to a spool, so each offset is the
  // sum of the earlier lengths: after a 1000-byte item, the next starts at 1000.
  StoredBytes stored{file_.get(), end_, compress_file_to_item(path, level_, file_.get())};
  end_ += stored.length;
  return stored;
}

StoredBytes ItemSpool::compress_stream(std::FILE* in, const std::string& what) {
  StoredBytes stored{file_.get(), end_, compress_stream_to_item(in, what, level_, file_.get())};
  end_ += stored.length;
  return stored;
}

// Appended bytes may still sit in the stdio buffer, so they must be flushed before the file is
// read back for layout.
void ItemSpool::flush() {
  if (std::fflush(file_.get()) != 0)
    throw Failure("cannot write the scratch file: " + system_error_text());
}

Item make_item(const std::string& name, std::uint32_t mode, const StoredBytes& stored) {
  // The format's item length is 32 bits wide.
  if (stored.length > std::numeric_limits<std::uint32_t>::max())
    throw Failure("item " + name + " exceeds 4 GiB");
  return {name, mode, stored.file, stored.offset, static_cast<std::uint32_t>(stored.length)};
}

unsigned available_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // When the affinity mask cannot be read, the fallback is a single thread.
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&cpus), 1));
}

unsigned parse_thread_count(const std::optional<std::string>& option) {
  if (!option) return available_cpus();
  unsigned count = 0;
  const char* end = option->data() + option->size();
  // The whole text must be digits: "8x" stops at 'x' and is rejected, as is "0".
  auto [stop, error] = std::from_chars(option->data(), end, count);
  if (error != std::errc() || stop != end || count == 0 || count > kMaxThreads)
    throw UsageError("--threads must be a whole number from 1 to 1024");
  return count;
}

ItemPipeline::ItemPipeline(unsigned threads, CompressionLevel level) {
  for (unsigned i = 0; i < threads; ++i) spools_.push_back(std::make_unique<ItemSpool>(level));
}

void ItemPipeline::run(const std::vector<std::uint64_t>& costs,
                       const std::function<void(std::size_t, ItemSpool&)>& job,
                       ProgressLine& progress) {
  const std::vector<std::size_t> order = schedule(costs);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable stopped;
  std::size_t running = spools_.size();
  std::exception_ptr failure;

  auto work = [&](ItemSpool& spool) {
    try {
      // `failed` is checked before each new job is taken, so no job starts once one has failed.
      // Each `next++` hands out a distinct index, and an index past the end ends that worker.
      for (std::size_t taken; !failed && (taken = next++) < order.size();) {
        job(order[taken], spool);
        // Progress advances only for jobs that finished without throwing.
        progress.advance(costs[order[taken]]);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first exception is kept; later ones from other workers are dropped.
      if (!failure) failure = std::current_exception();
      failed = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The decrement happens under the mutex so the waiting thread's predicate sees it
    // consistently; only the calling thread waits, hence notify_one.
    if (--running == 0) stopped.notify_one();
  };

  std::vector<std::jthread> workers;
  for (auto& spool : spools_) workers.emplace_back(work, std::ref(*spool));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns false on each 250 ms timeout, which triggers a redraw; the lock is released
    // while drawing so that finishing workers are not blocked.
    while (!stopped.wait_for(lock, kRedrawInterval, [&] { return running == 0; })) {
      lock.unlock();
      progress.draw();
      lock.lock();
    }
  }
  // Destroying the jthreads joins them, so every worker has returned before progress finishes,
  // before a failure is rethrown, and before the locals the lambda captured go away.
  workers.clear();
  progress.finish();
  if (failure) std::rethrow_exception(failure);
  // Spools are flushed only when every job succeeded.
  for (auto& spool : spools_) spool->flush();
}

}  // namespace zektool
