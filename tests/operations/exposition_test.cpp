// The metrics page from known totals, and counts from several threads added up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"

namespace sentrel::metrics {
namespace {

using namespace std::chrono_literals;

// A line only matches when it is whole, sitting between newlines or opening the page, so a prefix
// of a longer line does not count.
bool has_line(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos || page.starts_with(line + "\n");
}

TEST(Exposition, CountersGaugesAndLabels) {
  Scrape scrape;
  // Index 0 renders as outcome "success" and index 8 as "ConnectFailed". Outcomes left at zero
  // still get a line, as the ContentTooLarge 0 line shows.
  scrape.totals.checks_answered[0] = 5;
  scrape.totals.checks_answered[8] = 2;
  scrape.totals.requests_refused = {{400, 3}, {404, 1}};
  scrape.totals.checks_in_flight = 4;
  // The two connection counts render under the http1 and http2 protocol labels, in that order.
  scrape.totals.connections = {6, 1};
  scrape.log_records_dropped = 9;
  scrape.version = "1.2.3";
  const std::string page = render(scrape);
  for (const char* line : {
           "# TYPE sentrel_checks_total counter",
           "sentrel_checks_total{outcome=\"success\"} 5",
           "sentrel_checks_total{outcome=\"ConnectFailed\"} 2",
           "sentrel_checks_total{outcome=\"ContentTooLarge\"} 0",
           "sentrel_requests_refused_total{status=\"400\"} 3",
           "sentrel_requests_refused_total{status=\"404\"} 1",
           "sentrel_checks_in_flight 4",
           "sentrel_client_connections{protocol=\"http1\"} 6",
           "sentrel_client_connections{protocol=\"http2\"} 1",
           "sentrel_log_records_dropped_total 9",
           "sentrel_build_info{version=\"1.2.3\"} 1",
       })
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
  // "Unknown" appears only once a check has ended with a code that no name fits.
  EXPECT_EQ(page.find("Unknown"), std::string::npos);
  EXPECT_EQ(page.find("process_"), std::string::npos);  // no process figures given
}

// Buckets are stored per range but rendered as running totals. The 2 in the first bucket stays 2
// up to 0.5 s and becomes 3 at the 1 s bucket. The one in bucket 13 shows only in +Inf, giving a
// count of 4.
TEST(Exposition, HistogramBucketsAreCumulative) {
  Scrape scrape;
  HistogramTotals& head = scrape.totals.head_time;
  head.buckets[0] = 2;   // <= 5 ms
  head.buckets[7] = 1;   // <= 1 s
  head.buckets[13] = 1;  // beyond 60 s
  // Rendered in seconds: 62.5e9 ns gives 62.5. The untouched duration histogram is still rendered,
  // with count 0.
  head.sum_ns = 62'500'000'000;
  const std::string page = render(scrape);
  for (const char* line : {
           "# TYPE sentrel_check_head_seconds histogram",
           "sentrel_check_head_seconds_bucket{le=\"0.005\"} 2",
           "sentrel_check_head_seconds_bucket{le=\"0.5\"} 2",
           "sentrel_check_head_seconds_bucket{le=\"1\"} 3",
           "sentrel_check_head_seconds_bucket{le=\"60\"} 3",
           "sentrel_check_head_seconds_bucket{le=\"+Inf\"} 4",
           "sentrel_check_head_seconds_sum 62.5",
           "sentrel_check_head_seconds_count 4",
           "sentrel_check_duration_seconds_count 0",
       })
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
}

TEST(Exposition, ProcessFamilies) {
  Scrape scrape;
  // With process set, the process_ families appear; the first test shows that none appear without
  // it.
  scrape.process = ProcessStats{1.5, 4096, 8192, 12, 1024, 1714564800.25};
  const std::string page = render(scrape);
  for (const char* line : {"process_cpu_seconds_total 1.5", "process_resident_memory_bytes 4096",
                           "process_open_fds 12", "process_max_fds 1024",
                           "process_start_time_seconds 1714564800.25"})
    EXPECT_TRUE(has_line(page, line)) << line << "\n" << page;
}

// Reads the running test process, so only loose bounds can hold: some resident memory, at least
// the three standard descriptors, and a start time within the last hour with one second of slack.
TEST(ProcessStats, ReadsThisProcess) {
  const auto stats = read_process_stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->resident_bytes, 0u);
  EXPECT_GE(stats->open_fds, 3u);
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(stats->start_time_seconds, now + 1);
  EXPECT_GT(stats->start_time_seconds, now - 3600);
}

// Nothing is counted until counting is enabled; then counts made on several threads, each on its
// own shard, all show in one collect().
TEST(Counters, OffUntilEnabledThenThreadsAddUp) {
  // Made before enable_counting, so they must leave no trace. Counting is global, so this assumes
  // nothing earlier in the binary enabled it.
  count_check_answered(0);
  count_request_refused(400);
  EXPECT_EQ(collect().checks_answered[0], 0u);
  EXPECT_TRUE(collect().requests_refused.empty());

  enable_counting();
  // Later checks use differences from this snapshot, because collect() returns totals that earlier
  // code in the binary may already have added to.
  const Totals before = collect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        count_check_started();
        // Half the 1000 iterations use outcome 0 and half use 21, so four threads give 2000 of
        // each. The 3 ms times land in bucket 0 and the 90 s times in bucket 13.
        count_check_answered(i % 2 == 0 ? 0 : 21);
        observe_total_time(i % 2 == 0 ? 3ms : 90s);
        // Every start is paired with an end, so checks_in_flight returns to its earlier value.
        count_check_ended();
      }
      count_request_refused(413);
      count_connection_opened(Protocol::Http2);
    });
  for (auto& thread : threads) thread.join();
  const Totals after = collect();
  EXPECT_EQ(after.checks_answered[0] - before.checks_answered[0], 2000u);
  EXPECT_EQ(after.checks_answered[21] - before.checks_answered[21], 2000u);
  EXPECT_EQ(after.checks_in_flight, before.checks_in_flight);
  EXPECT_EQ(after.total_time.buckets[0] - before.total_time.buckets[0], 2000u);
  EXPECT_EQ(after.total_time.buckets[13] - before.total_time.buckets[13], 2000u);
  // Checked as an absolute count, so this assumes no 413 refusal was counted before.
  EXPECT_EQ(after.requests_refused.at(413), 4u);
  // Index 1 holds the Http2 count, and each of the four threads opens one connection.
  EXPECT_EQ(after.connections[1] - before.connections[1], 4);
}

}  // namespace
}  // namespace sentrel::metrics
