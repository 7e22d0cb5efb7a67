/*
 * Counts service events into per-thread shards and sums them on demand. Each count or observe call
 * first tests the flag that enable_counting sets, then touches only the calling thread's Shard,
 * made on its first use and kept in a registry that is never freed, so every cell has one writer.
 * collect takes the registry lock and adds every shard's cells into a Totals with relaxed loads,
 * turning refused-status cells into map entries and histogram cells into per-bucket totals.
 */
#include "metrics/counters.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace sentrel::metrics {
namespace {

// Refused statuses get one cell each in 100 to 599; 42 is counted as 100 and 700 as 599.
constexpr unsigned kFirstStatus = 100;
constexpr unsigned kLastStatus = 599;

// A value written by one thread and read by any. The owner's update is a relaxed load and
// store: as cheap as a plain add, and a reader never sees a torn value.
class Cell {
 public:
  // A load then a store, not a read-modify-write: correct only because the owning thread is the
  // cell's sole writer.
  void add(std::int64_t amount) {
    value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

struct Histogram {
  std::array<Cell, kTimeBounds.size() + 1> buckets;
  Cell sum_ns;

  void observe(std::chrono::nanoseconds time) {
    const double seconds = std::chrono::duration<double>(time).count();
    // lower_bound picks the first bound not below the time, so 0.01 s lands in bucket 1 and 75 s
    // in bucket 13, the overflow.
    const auto bound = std::lower_bound(kTimeBounds.begin(), kTimeBounds.end(), seconds);
    buckets[static_cast<std::size_t>(bound - kTimeBounds.begin())].add(1);
    sum_ns.add(time.count());
  }

  void add_to(HistogramTotals& totals) const {
    for (std::size_t i = 0; i < buckets.size(); ++i)
      totals.buckets[i] += static_cast<std::uint64_t>(buckets[i].read());
    totals.sum_ns += static_cast<std::uint64_t>(sum_ns.read());
  }
};

// Aligned so that two threads' shards never share a cache line.
struct alignas(64) Shard {
  std::array<Cell, kOutcomeCount> checks_answered;
  std::array<Cell, kLastStatus - kFirstStatus + 1> requests_refused;
  // Signed like connections: a shard is adjusted by add(-1), and only the sum over shards is
  // reported.
  Cell checks_in_flight;
  std::array<Cell, kProtocolCount> connections;
  Histogram head_time;
  Histogram total_time;
  // Set rather than added, so it holds the latest value that thread reported.
  Cell client_transfers;
  Cell client_wakeups;
};

// Every shard ever made. The lock guards the list, taken once per thread and once per scrape,
// never for a count.
class Registry {
 public:
  Shard& make_shard() {
    std::lock_guard lock(mutex_);
    // unique_ptr keeps each Shard at a fixed address while the vector grows, so references
    // returned by shard() stay valid.
    return *shards_.emplace_back(std::make_unique<Shard>());
  }

  template <class Visit>
  void for_each(Visit&& visit) {
    std::lock_guard lock(mutex_);
    // visit runs under the lock, so a thread making its first shard waits until the scrape ends.
    for (const auto& shard : shards_) visit(*shard);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// Never destroyed: threads that are not joined (the shared client's) may count until the
// process ends.
Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

Shard& shard() {
  // Initialised on the thread's first count, which alone takes the registry lock.
  thread_local Shard& mine = registry().make_shard();
  return mine;
}

std::atomic<bool> g_counting{false};

bool counting() { return g_counting.load(std::memory_order_relaxed); }

}  // namespace

void enable_counting() { g_counting.store(true, std::memory_order_relaxed); }

void count_check_answered(std::int32_t first_error_code) {
  if (!counting()) return;
  // Codes outside 0 to 24 are counted at index 1: -3 and 30 both add there.
  const bool known = first_error_code >= 0 &&
                     static_cast<std::size_t>(first_error_code) < kOutcomeCount;
  shard().checks_answered[known ? static_cast<std::size_t>(first_error_code) : 1].add(1);
}

void count_check_started() {
  if (counting()) shard().checks_in_flight.add(1);
}
void count_check_ended() {
  if (counting()) shard().checks_in_flight.add(-1);
}

void count_request_refused(unsigned status) {
  if (!counting()) return;
  const unsigned clamped = std::clamp(status, kFirstStatus, kLastStatus);
  shard().requests_refused[clamped - kFirstStatus].add(1);
}

void count_connection_opened(Protocol protocol) {
  if (!counting()) return;
  shard().connections[static_cast<std::size_t>(protocol)].add(1);
}
void count_connection_closed(Protocol protocol) {
  if (!counting()) return;
  shard().connections[static_cast<std::size_t>(protocol)].add(-1);
}

void observe_head_time(std::chrono::nanoseconds time) {
  if (counting()) shard().head_time.observe(time);
}
void observe_total_time(std::chrono::nanoseconds time) {
  if (counting()) shard().total_time.observe(time);
}

void set_client_transfers(std::size_t running) {
  if (!counting()) return;
  shard().client_transfers.set(static_cast<std::int64_t>(running));
}
void count_client_wakeup() {
  if (counting()) shard().client_wakeups.add(1);
}

Totals collect() {
  Totals totals;
  registry().for_each([&](const Shard& shard) {
    for (std::size_t i = 0; i < kOutcomeCount; ++i)
      totals.checks_answered[i] += static_cast<std::uint64_t>(shard.checks_answered[i].read());
    // Only nonzero cells make map entries, so statuses never refused stay absent.
    for (unsigned status = kFirstStatus; status <= kLastStatus; ++status)
      if (const auto count = shard.requests_refused[status - kFirstStatus].read(); count != 0)
        totals.requests_refused[status] += static_cast<std::uint64_t>(count);
    totals.checks_in_flight += shard.checks_in_flight.read();
    for (std::size_t i = 0; i < kProtocolCount; ++i)
      totals.connections[i] += shard.connections[i].read();
    shard.head_time.add_to(totals.head_time);
    shard.total_time.add_to(totals.total_time);
    totals.client_transfers += shard.client_transfers.read();
    totals.client_wakeups += static_cast<std::uint64_t>(shard.client_wakeups.read());
  });
  return totals;
}

}  // namespace sentrel::metrics
