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
  std::size_t size;
  while (job.state == State::kDecoding && reserve_next(lock, Room::kPassOver, &other, &size)) {
    decode(lock, other, size, windows);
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
    std::size_t size;
    while (reserve_next(lock, Room::kWait, &job, &size)) decode(lock, job, size, windows);
  }
  --active_;
  changed_.notify_all();
}

// Takes the next job nobody has taken and reserves room for its decoded size. When the budget
// has too little room left, a thread waits for room, while the owner, which must never wait for
// its own takes, passes the job over. False once no job is left or the pool stops.
bool DecodeAhead::reserve_next(std::unique_lock<std::mutex>& lock, Room room, std::size_t* job,
                               std::size_t* size) {
  while (!stopping_ && next_job_ < jobs_.size()) {
    const std::size_t candidate = next_job_++;
    if (jobs_[candidate].state != State::kInArchive) continue;  // the owner was there first
    // The index is read without the lock, so that no one waits for another's read; the entry
    // copy never changes.
    lock.unlock();
    std::uint64_t decoded_size = 0;
    const bool sized = read_decoded_size(archive_, jobs_[candidate].entry, &decoded_size);
    lock.lock();
    if (!sized || decoded_size > kDecodeAheadBudget) continue;  // passed over
    *size = static_cast<std::size_t>(decoded_size);
    if (room == Room::kWait) wait_for_room(lock, candidate, *size);
    if (stopping_ || jobs_[candidate].state != State::kInArchive ||
        *size > kDecodeAheadBudget - held_) {
      continue;
    }
    held_ += *size;
    jobs_[candidate].state = State::kDecoding;
    *job = candidate;
    return true;
  }
  return false;
}

void DecodeAhead::wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t job,
                                std::size_t size) {
  const auto settled = [&] {
    return stopping_ || jobs_[job].state != State::kInArchive || size <= kDecodeAheadBudget - held_;
  };
  if (settled()) return;
  // Only the owner's takes make room: until then this thread is idle.
  --active_;
  changed_.notify_all();
  changed_.wait(lock, settled);
  ++active_;
}

// Decodes a job whose room is reserved, without the lock, and publishes the outcome.
void DecodeAhead::decode(std::unique_lock<std::mutex>& lock, std::size_t job, std::size_t size,
                         const ItemWindows& windows) {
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
    done.size = size;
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
