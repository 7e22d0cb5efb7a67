/*
 * Renders a Scrape as Prometheus text exposition, accumulating the whole page in one string inside
 * a Page. render writes families in a fixed order: check outcomes, checks in flight, refused
 * requests, the two time histograms, connection and client gauges, dropped log records, the
 * process family when present, then build info. Each family gets its HELP and TYPE lines once,
 * followed by its samples, and take moves the finished text out.
 */
#include "metrics/exposition.hpp"

#include <charconv>

#include "messages/website.hpp"

namespace sentrel::metrics {
namespace {

// Indexed by the Protocol enum's numeric value, so its order must match Http1, Http2.
constexpr std::string_view kProtocolNames[kProtocolCount] = {"http1", "http2"};

// Builds the page: each family's HELP and TYPE lines, then its samples.
class Page {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    // Help text is written as given, without escaping; every caller passes a fixed string.
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // `label` is empty for a sample without labels.
  template <class Number>
  void sample(std::string_view name, std::string_view label, std::string_view label_value,
              Number value) {
    text_.append(name);
    // An empty label name writes the bare metric name, as for gauges and the _sum and _count
    // lines.
    if (!label.empty()) {
      text_.append("{").append(label).append("=\"");
      append_label_value(label_value);
      text_.append("\"}");
    }
    text_.append(" ");
    append_number(value);
    text_.append("\n");
  }

  void histogram(std::string_view name, std::string_view help, const HistogramTotals& totals) {
    family(name, "histogram", help);
    // Buckets go out cumulative with le labels: per-bucket counts 2, 0, 5 for the first three
    // bounds give samples 2, 2, 7.
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kTimeBounds.size(); ++i) {
      cumulative += totals.buckets[i];
      sample(bucket, "le", number_text(kTimeBounds[i]), cumulative);
    }
    // The last element is the overflow bucket; adding it makes +Inf and _count equal the number of
    // observations.
    cumulative += totals.buckets.back();
    sample(bucket, "le", "+Inf", cumulative);
    // A sum_ns of 1500000000 becomes 1.5 seconds.
    sample(std::string(name) + "_sum", "", "", static_cast<double>(totals.sum_ns) / 1e9);
    sample(std::string(name) + "_count", "", "", cumulative);
  }

  std::string take() { return std::move(text_); }

 private:
  // to_chars with no format gives the shortest text that reads back to the same value, so 0.025
  // prints as 0.025 and 1 as 1; 32 characters hold any 64-bit integer or double.
  template <class Number>
  static std::string number_text(Number value) {
    char digits[32];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  template <class Number>
  void append_number(Number value) {
    text_ += number_text(value);
  }

  void append_label_value(std::string_view value) {
    // Escapes the three characters the format requires in label values: backslash, double quote
    // and newline.
    for (const char c : value) {
      if (c == '\\') {
        text_ += "\\\\";
      } else if (c == '"') {
        text_ += "\\\"";
      } else if (c == '\n') {
        text_ += "\\n";
      } else {
        text_ += c;
      }
    }
  }

  std::string text_;
};

void render_checks(Page& page, const Totals& totals) {
  page.family("sentrel_checks_total", "counter",
              "Checks answered, by outcome: success, or the code of the first error.");
  page.sample("sentrel_checks_total", "outcome", "success", totals.checks_answered[0]);
  // Index 0 was written above as success; codes 1 to 24 take their label from
  // check_error_code_name.
  for (std::size_t code = 1; code < kOutcomeCount; ++code) {
    // Every error code is listed, so that a rate of each exists from the start; "Unknown" (1)
    // only once a check has ended with a code that the schema does not name.
    if (code == 1 && totals.checks_answered[code] == 0) continue;
    page.sample("sentrel_checks_total", "outcome",
                messages::check_error_code_name(static_cast<std::int32_t>(code)),
                totals.checks_answered[code]);
  }
  page.family("sentrel_checks_in_flight", "gauge", "Checks started and not yet answered.");
  page.sample("sentrel_checks_in_flight", "", "", totals.checks_in_flight);
  page.family("sentrel_requests_refused_total", "counter",
              "Requests answered with an HTTP error before a check started, by status.");
  // std::map iterates by ascending status, so refused statuses appear in numeric order; the family
  // header is written even when no status was counted.
  for (const auto& [status, count] : totals.requests_refused)
    page.sample("sentrel_requests_refused_total", "status", std::to_string(status), count);
  page.histogram("sentrel_check_head_seconds",
                 "Time from sending a check's request to the target's response head.",
                 totals.head_time);
  page.histogram("sentrel_check_duration_seconds",
                 "Time from sending a check's request to its answer.", totals.total_time);
}

void render_connections(Page& page, const Totals& totals) {
  page.family("sentrel_client_connections", "gauge", "Open client connections, by protocol.");
  // Both protocols are listed, even at zero.
  for (std::size_t i = 0; i < kProtocolCount; ++i)
    page.sample("sentrel_client_connections", "protocol", kProtocolNames[i],
                totals.connections[i]);
  page.family("sentrel_http_client_transfers", "gauge",
              "Transfers running in the shared HTTP client.");
  page.sample("sentrel_http_client_transfers", "", "", totals.client_transfers);
  page.family("sentrel_http_client_wakeups_total", "counter",
              "Rounds of the shared HTTP client's event loop.");
  page.sample("sentrel_http_client_wakeups_total", "", "", totals.client_wakeups);
}

void render_process(Page& page, const ProcessStats& process) {
  page.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  page.sample("process_cpu_seconds_total", "", "", process.cpu_seconds);
  page.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  page.sample("process_resident_memory_bytes", "", "", process.resident_bytes);
  page.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  page.sample("process_virtual_memory_bytes", "", "", process.virtual_bytes);
  page.family("process_open_fds", "gauge", "Number of open file descriptors.");
  page.sample("process_open_fds", "", "", process.open_fds);
  // max_fds is absent when the soft limit is unlimited, and then its whole family is left out.
  if (process.max_fds) {
    page.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    page.sample("process_max_fds", "", "", *process.max_fds);
  }
  page.family("process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds.");
  page.sample("process_start_time_seconds", "", "", process.start_time_seconds);
}

}  // namespace

std::string render(const Scrape& scrape) {
  Page page;
  render_checks(page, scrape.totals);
  render_connections(page, scrape.totals);
  page.family("sentrel_log_records_dropped_total", "counter",
              "Log records dropped because standard error did not take them in time.");
  page.sample("sentrel_log_records_dropped_total", "", "", scrape.log_records_dropped);
  // The process family is left out entirely when /proc could not be read.
  if (scrape.process) render_process(page, *scrape.process);
  page.family("sentrel_build_info", "gauge", "Always 1; the version of this sentrel as a label.");
  // The version passes through label escaping like any label value.
  page.sample("sentrel_build_info", "version", scrape.version, 1);
  return page.take();
}

}  // namespace sentrel::metrics
