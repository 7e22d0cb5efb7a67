#include "common/stderr_sink.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "common/log_line.hpp"

namespace sentrel::log {
namespace {

// Queued bytes beyond which records are dropped; about ten thousand check records.
constexpr std::size_t kQueueLimit = 1 << 20;

// Writes all of `bytes` to `fd`, waiting for room when the descriptor is non-blocking. False
// when the descriptor refuses them (closed pipe, full disk).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The queue and the thread that empties it. The lock is held only to append a line or to take
// the whole queue, never during a write, so a recording thread waits at most for one append.
class StderrWriter {
 public:
  StderrWriter() {
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "sentrel-log");
    // The process may end while the thread is blocked on a standard error that nobody reads;
    // the writer therefore lives as long as the process and is never joined.
    thread.detach();
  }

  void push(std::string line) {
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() + line.size() > kQueueLimit) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      was_empty = pending_.empty();
      pending_ += line;
      ++pending_records_;
      ++queued_total_;
    }
    if (was_empty) queued_.notify_one();
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_total_;
    written_.wait_for(lock, limit, [&] { return handled_total_ >= target; });
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::string batch;
    for (;;) {
      std::uint64_t records;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [&] { return !pending_.empty(); });
        batch.swap(pending_);
        records = pending_records_;
        pending_records_ = 0;
      }
      if (!write_all(STDERR_FILENO, batch)) dropped_.fetch_add(records, std::memory_order_relaxed);
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        handled_total_ += records;
      }
      written_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;   // the queue is no longer empty
  std::condition_variable written_;  // a batch was handled
  std::string pending_;              // guarded by mutex_, as are the counts below
  std::uint64_t pending_records_ = 0;
  std::uint64_t queued_total_ = 0;
  std::uint64_t handled_total_ = 0;  // written or dropped by the writer
  std::atomic<std::uint64_t> dropped_{0};
};

// Made by install_stderr_sink and never destroyed (see StderrWriter).
std::atomic<StderrWriter*> g_writer{nullptr};

void write_record(Level level, std::string_view target, const std::string& message) {
  g_writer.load(std::memory_order_acquire)
      ->push(format_line(std::chrono::system_clock::now(), level, target, message));
}

}  // namespace

void install_stderr_sink(Level level) {
  g_writer.store(new StderrWriter(), std::memory_order_release);
  set_sink(&write_record);
  set_max_level(level);
}

void flush_stderr_sink(std::chrono::milliseconds limit) {
  if (StderrWriter* writer = g_writer.load(std::memory_order_acquire)) writer->flush(limit);
}

std::uint64_t records_dropped() {
  const StderrWriter* writer = g_writer.load(std::memory_order_acquire);
  return writer ? writer->dropped() : 0;
}

}  // namespace sentrel::log
