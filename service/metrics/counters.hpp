// The service's own counters, kept where the work happens and added up when scraped.
//
// Every thread that counts (the workers and the shared client's thread) has a shard
// of its own, made on its first count and written by that thread alone. A count is therefore a
// relaxed load and store on memory no other thread writes: no lock, no atomic read-modify-write,
// no cache line shared with another writer. collect() reads every shard and adds them up; it may
// run on any thread and sees each value as it was a moment ago, which is all a scrape needs.
//
// Shards outlive their threads, so that counters never go back; the service's threads live as
// long as the process.
//
// Counting is off until the program switches it on, which sentrel does with its metrics
// listener: without one nobody reads the counts, and a count is then one test of a flag.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace sentrel::metrics {

enum class Protocol : std::uint8_t { Http1, Http2 };
inline constexpr std::size_t kProtocolCount = 2;

// Outcomes of an answered check: 0 for success, otherwise the CheckErrorCode of its first error
// (1 to 24).
inline constexpr std::size_t kOutcomeCount = 25;

// Upper bounds, in seconds, of the buckets of the time histograms; one more bucket takes the
// rest.
inline constexpr std::array<double, 13> kTimeBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                    1,     2.5,  5,     10,   30,   60};

// Before the threads that count start. There is no switching off.
void enable_counting();

// Calling thread's shard, all of them; nothing while counting is off.
void count_check_answered(std::int32_t first_error_code);  // 0: success
void count_check_started();                                // in flight until it is answered
void count_check_ended();
void count_request_refused(unsigned status);  // refused before a check could start
void count_connection_opened(Protocol protocol);
void count_connection_closed(Protocol protocol);
void observe_head_time(std::chrono::nanoseconds time);   // from the send to the response head
void observe_total_time(std::chrono::nanoseconds time);  // from the send to the answer
// The shared client's thread.
void set_client_transfers(std::size_t running);
void count_client_wakeup();

struct HistogramTotals {
  std::array<std::uint64_t, kTimeBounds.size() + 1> buckets{};  // per bucket, not cumulative
  std::uint64_t sum_ns = 0;
};

// Every shard added up.
struct Totals {
  std::array<std::uint64_t, kOutcomeCount> checks_answered{};
  std::map<unsigned, std::uint64_t> requests_refused;  // by status; only statuses counted
  std::int64_t checks_in_flight = 0;
  std::array<std::int64_t, kProtocolCount> connections{};
  HistogramTotals head_time;
  HistogramTotals total_time;
  std::int64_t client_transfers = 0;
  std::uint64_t client_wakeups = 0;
};

Totals collect();

}  // namespace sentrel::metrics
