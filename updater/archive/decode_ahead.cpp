#include "archive/decode_ahead.hpp"

#include <sched.h>

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "archive/item_size.hpp"
#include "archive/update_status.hpp"

// Output lands in memory the item reserved; more than its index declared, or a stop, ends the
// decode.
class DecodeAhead::MemorySink final : public DecodedSink {
 public:
  MemorySink(DecodeAhead& pool, unsigned char* bytes, std::size_t size)
      : pool_(pool), bytes_(bytes), size_(size) {}

  bool take(const unsigned char* bytes, std::size_t size) override {
    if (size > size_ - filled_) return false;
    std::memcpy(bytes_ + filled_, bytes, size);
    filled_ += size;
    return !pool_.stopping();
  }

  bool full() const { return filled_ == size_; }

 private:
  DecodeAhead& pool_;
  unsigned char* bytes_;
  std::size_t size_;
  std::size_t filled_ = 0;
};

unsigned decode_ahead_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int cpus = CPU_COUNT(&set);
  return cpus > 1 ? static_cast<unsigned>(cpus - 1) : 0;
}

DecodedItem::DecodedItem(DecodeAhead* pool, std::unique_ptr<unsigned char[]> bytes,
                         std::size_t size)
    : pool_(pool), bytes_(std::move(bytes)), size_(size) {}

DecodedItem::~DecodedItem() {
  if (pool_ == nullptr) return;
  bytes_.reset();
  pool_->release(size_);
}

DecodeAhead::DecodeAhead(ZekArchive* archive, const std::vector<const ZekEntry*>& items,
                         unsigned threads, std::size_t in_window_size, std::size_t out_window_size)
    : archive_(archive) {
  jobs_.reserve(items.size());
  for (const ZekEntry* item : items) {
    if (job_of_.emplace(item, jobs_.size()).second) jobs_.emplace_back(*item);
  }
  start_threads(threads, in_window_size, out_window_size);
}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

DecodedItem DecodeAhead::take(const ZekEntry* item, const ItemWindows& windows) {
  const auto found = job_of_.find(item);
  if (found == job_of_.end()) return {};
  Job& job = jobs_[found->second];
  std::unique_lock lock(mutex_);
  // Rather than wait idle while a thread decodes the item, the owner decodes the next items that
  // nobody has taken, into memory, as a thread would: it asks for those soon after.
  std::size_t other;
  while (job.state == State::kDecoding && reserve_next(lock, Room::kLeave, &other)) {
    decode(lock, other, windows);
  }
  changed_.wait(lock, [&] { return job.state != State::kDecoding; });
  const State state = std::exchange(job.state, State::kTaken);
  // A thread waiting for room to decode this item waits no longer.
  changed_.notify_all();
  if (state != State::kInMemory) return {};
  return DecodedItem(this, std::move(job.bytes), job.size);
}

void DecodeAhead::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ == 0; });
}

void DecodeAhead::start_threads(unsigned threads, std::size_t in_window_size,
                                std::size_t out_window_size) {
  // Counted before any thread runs, so that none can finish before it was counted.
  active_ = threads;
  threads_.reserve(threads);
  for (unsigned started = 0; started < threads; ++started) {
    try {
      threads_.emplace_back([=, this] { run(in_window_size, out_window_size); });
    } catch (const std::system_error&) {
      // Fewer threads: the owner decodes what the missing ones would have.
      std::lock_guard lock(mutex_);
      active_ -= threads - started;
      changed_.notify_all();
      return;
    }
  }
}

void DecodeAhead::run(std::size_t in_window_size, std::size_t out_window_size) {
  std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[in_window_size]);
  std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[out_window_size]);
  std::unique_lock lock(mutex_);
  if (in != nullptr && out != nullptr) {
    const ItemWindows windows{in.get(), in_window_size, out.get(), out_window_size};
    std::size_t job;
    while (reserve_next(lock, Room::kWait, &job)) decode(lock, job, windows);
  }
  --active_;
  changed_.notify_all();
}

// Reserves room for the next job that nobody has taken and marks it as being decoded. Jobs of
// unusable size are passed over for good. When the next job fits the budget but not the room
// left, a thread waits for room, while the owner, which must never wait for its own takes, leaves
// the job where it is for a thread or its own take. False once no job is left, the owner leaves
// one, or the pool stops.
bool DecodeAhead::reserve_next(std::unique_lock<std::mutex>& lock, Room room, std::size_t* job) {
  // Whenever the lock is let go, the loop starts over: others may have moved on meanwhile.
  while (!stopping_ && next_job_ < jobs_.size()) {
    const std::size_t candidate = next_job_;
    Job& next = jobs_[candidate];
    if (next.state != State::kInArchive || next.known == Size::kUnusable) {
      ++next_job_;  // taken by the owner, or passed over
    } else if (next.known == Size::kUnread) {
      read_size(lock, candidate);
    } else if (next.size <= kDecodeAheadBudget - held_) {
      ++next_job_;
      held_ += next.size;
      next.state = State::kDecoding;
      *job = candidate;
      return true;
    } else if (room == Room::kWait) {
      wait_for_room(lock, candidate);
    } else {
      return false;
    }
  }
  return false;
}

// Reads a job's decoded size from its index, without the lock, so that no one waits for another's
// read; the entry copy never changes. Two takers may read the same size: they find the same.
void DecodeAhead::read_size(std::unique_lock<std::mutex>& lock, std::size_t job) {
  lock.unlock();
  std::uint64_t decoded_size = 0;
  const bool sized = read_decoded_size(archive_, jobs_[job].entry, &decoded_size);
  lock.lock();
  Job& read = jobs_[job];
  if (sized && decoded_size <= kDecodeAheadBudget) {
    read.size = static_cast<std::size_t>(decoded_size);
    read.known = Size::kFits;
  } else {
    read.known = Size::kUnusable;
  }
}

void DecodeAhead::wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t job) {
  const auto settled = [&] {
    return stopping_ || next_job_ != job || jobs_[job].state != State::kInArchive ||
           jobs_[job].size <= kDecodeAheadBudget - held_;
  };
  if (settled()) return;
  // Only the owner's takes make room: until then this thread is idle.
  --active_;
  changed_.notify_all();
  changed_.wait(lock, settled);
  ++active_;
}

// Decodes a job whose room is reserved, without the lock, and publishes the outcome.
void DecodeAhead::decode(std::unique_lock<std::mutex>& lock, std::size_t job,
                         const ItemWindows& windows) {
  const std::size_t size = jobs_[job].size;
  lock.unlock();
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]);
  bool decoded = false;
  if (bytes != nullptr) {
    MemorySink sink(*this, bytes.get(), size);
    // Fewer bytes than the index declared: the footer belongs to another stream than the one
    // decoded. The owner's decode is what counts then.
    decoded = decode_stored_item(archive_, jobs_[job].entry, kDecodeAheadDictionaryLimit, windows,
                                 sink) == kStatusOk &&
              sink.full();
  }
  lock.lock();
  Job& done = jobs_[job];
  if (decoded) {
    done.bytes = std::move(bytes);
    done.state = State::kInMemory;
  } else {
    held_ -= size;
    done.state = State::kInArchive;  // the owner decodes it, and meets the failure itself
  }
  changed_.notify_all();
}

bool DecodeAhead::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void DecodeAhead::release(std::size_t size) {
  std::lock_guard lock(mutex_);
  held_ -= size;
  changed_.notify_all();
}
