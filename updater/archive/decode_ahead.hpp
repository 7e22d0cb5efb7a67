// Items of an open archive decoded into memory ahead of their use, by threads of their own.
//
// The owner lists the items it will extract, in the order it will extract them. Each thread
// takes the next item that nobody has taken yet, reads its decoded size from the stream's index
// (archive/item_size.hpp) and, when that fits the room left in the budget, decodes it into memory
// the way the reader decodes (archive/item_decoding.hpp). When the item fits the budget but not
// the room left, the thread waits for room, which only the owner's takes make; an item larger
// than the whole budget, or whose size cannot be read, is passed over.
//
// The owner then takes items one at a time. An item in memory is handed over; an item being
// decoded is waited for, and meanwhile the owner decodes the next items nobody has taken into
// memory as a thread would, as long as the next one fits the room left (it never passes over an
// item that a thread may still decode), so that its CPU too does work of the list; any other item
// (not reached yet, passed over, waiting for room, or whose decode here failed) is left to the
// owner to decode itself. Nothing here ever reports a failure: the owner's own decode meets it
// and reports it exactly as without the pool. An item is handed over at most once; after its
// first take it is the owner's, whatever happened to it here.
//
// Memory: the decoded bytes held (in memory, being decoded, or handed over and not yet released)
// stay within kDecodeAheadBudget. Beyond that, each thread has its own two windows and one
// decoder whose dictionary may not exceed the budget either; a stream that declares a larger
// one is left to the owner, who decodes it with the reader's own limit.
//
// Threads: one owner thread makes every call. The pool's threads share state with it only under
// one mutex, and every wait is on one condition variable. The destructor stops the threads (a
// decode under way ends at its next output window), joins them and frees everything not taken.
// The pool must be destroyed before its archive is closed, and every DecodedItem before its pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive/item_decoding.hpp"
#include "archive/zek_container.hpp"

// Decoded bytes that the pool may hold at once.
inline constexpr std::size_t kDecodeAheadBudget = 6 * 1024 * 1024;  // 6 MiB
// The largest dictionary that one of the pool's decoders may allocate.
inline constexpr std::uint64_t kDecodeAheadDictionaryLimit = kDecodeAheadBudget;

// The threads worth starting: the CPUs this thread may run on (sched_getaffinity) but one, which
// the owner keeps busy; 0 with one CPU.
unsigned decode_ahead_thread_count();

class DecodeAhead;

// An item taken out of the pool: its decoded bytes, or nothing (false) when the taker decodes
// it itself. The bytes count against the pool's budget until the DecodedItem is destroyed.
class DecodedItem {
 public:
  DecodedItem() = default;
  ~DecodedItem();
  DecodedItem(const DecodedItem&) = delete;
  DecodedItem& operator=(const DecodedItem&) = delete;

  explicit operator bool() const { return pool_ != nullptr; }
  const unsigned char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  friend class DecodeAhead;
  DecodedItem(DecodeAhead* pool, std::unique_ptr<unsigned char[]> bytes, std::size_t size);

  DecodeAhead* pool_ = nullptr;
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t size_ = 0;
};

class DecodeAhead {
 public:
  // Starts up to `threads` threads (those the system refuses are simply missing) over `items`, in
  // order; an item listed again is decoded once. Each thread reads and decodes through windows of
  // the given sizes.
  DecodeAhead(ZekArchive* archive, const std::vector<const ZekEntry*>& items, unsigned threads,
              std::size_t in_window_size, std::size_t out_window_size);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Takes `item` (as the archive's index holds it) out of the pool; see the header comment.
  // While a thread decodes the item, the owner decodes the next items nobody has taken through
  // `windows`, its own, instead of waiting idle.
  DecodedItem take(const ZekEntry* item, const ItemWindows& windows);

  // Waits until no thread can make progress without the owner: each one has run out of items or
  // waits for room that only takes can make. For callers that want all the pool can do done
  // before they go on.
  void wait_until_idle();

 private:
  // Where an item is, as the owner sees it.
  enum class State {
    kInArchive,  // only in the archive: whoever asks decodes it
    kDecoding,   // a thread, or the owner while it waits, decodes it now; room reserved
    kInMemory,   // decoded, waiting to be taken
    kTaken,      // the owner has had it
  };
  // What is known of an item's decoded size.
  enum class Size {
    kUnread,    // its index has not been read yet
    kFits,      // `size` holds it, and it fits the budget
    kUnusable,  // its index cannot be read, or it exceeds the budget: the owner decodes it
  };
  struct Job {
    explicit Job(const ZekEntry& item) : entry(item) {}
    ZekEntry entry;  // a copy: the threads never touch the archive's index
    State state = State::kInArchive;
    Size known = Size::kUnread;
    std::size_t size = 0;  // decoded bytes, once known
    std::unique_ptr<unsigned char[]> bytes;
  };
  // What a job that does not fit the room left makes its taker do.
  enum class Room { kWait, kLeave };
  class MemorySink;
  friend class DecodedItem;

  void start_threads(unsigned threads, std::size_t in_window_size, std::size_t out_window_size);
  void run(std::size_t in_window_size, std::size_t out_window_size);
  bool reserve_next(std::unique_lock<std::mutex>& lock, Room room, std::size_t* job);
  void read_size(std::unique_lock<std::mutex>& lock, std::size_t job);
  void wait_for_room(std::unique_lock<std::mutex>& lock, std::size_t job);
  void decode(std::unique_lock<std::mutex>& lock, std::size_t job, const ItemWindows& windows);
  bool stopping();
  void release(std::size_t size);

  ZekArchive* const archive_;
  std::vector<Job> jobs_;                                    // fixed once the threads start
  std::unordered_map<const ZekEntry*, std::size_t> job_of_;  // the owner's alone

  // Everything below, and each job's state, size, bytes and what is known of its size, only under
  // mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_job_ = 0;  // the first job that no taker has passed yet
  std::size_t held_ = 0;      // decoded bytes held or reserved
  unsigned active_ = 0;       // threads neither finished nor waiting for room
  bool stopping_ = false;

  std::vector<std::thread> threads_;
};
