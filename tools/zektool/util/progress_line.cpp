/*
 * Keeps a one-line progress display on standard error. Worker threads call advance(), which bumps
 * two relaxed atomic counters. A single thread calls draw() to read the counters and rewrite the
 * line in place. finish() erases the line when draw() has printed one. Whether the line is shown
 * at all is fixed at construction. The clock starts at construction too.
 */
#include "zektool/util/progress_line.hpp"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace zektool {
namespace {

// Runs shorter than this show no line at all.
constexpr std::chrono::milliseconds kQuietStart(500);
constexpr double kMiB = 1024.0 * 1024.0;

// "75 s" or "3 min 20 s".
void format_duration(char* text, std::size_t size, double seconds) {
  // Rounds to the nearest second: 199.6 becomes 200, printed as "3 min 20 s".
  const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
  if (whole < 60) {
    std::snprintf(text, size, "%" PRIu64 " s", whole);
  } else {
    std::snprintf(text, size, "%" PRIu64 " min %02" PRIu64 " s", whole / 60, whole % 60);
  }
}

}  // namespace

ProgressLine::ProgressLine(bool quiet, std::uint64_t total_items, std::uint64_t total_bytes)
    : shown_(!quiet && isatty(STDERR_FILENO) == 1),
      total_items_(total_items),
      total_bytes_(total_bytes) {}

void ProgressLine::advance(std::uint64_t bytes) {
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  items_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressLine::draw() {
  const auto elapsed = Clock::now() - start_;
  // Because nothing is drawn before 500 ms, `seconds` is at least 0.5 and the rate below never
  // divides by zero.
  if (!shown_ || elapsed < kQuietStart) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::uint64_t items = items_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  const double rate = static_cast<double>(bytes) / seconds;
  char left[32] = "?";
  // Time left needs a non-zero rate and bytes not past the total. For 30 of 100 MiB after 10 s,
  // the rate is 3 MiB/s and 70/3 rounds to "23 s". Otherwise "?" is shown.
  if (bytes > 0 && bytes <= total_bytes_) {
    format_duration(left, sizeof left, static_cast<double>(total_bytes_ - bytes) / rate);
  }
  // "\r" returns to the line's start and "\033[K" erases what a longer earlier line left.
  std::fprintf(stderr, "\r%" PRIu64 "/%" PRIu64 " items, %.1f/%.1f MiB, %.1f MiB/s, %s left\033[K",
               items, total_items_, static_cast<double>(bytes) / kMiB,
               static_cast<double>(total_bytes_) / kMiB, rate / kMiB, left);
  std::fflush(stderr);
  // Recorded so that finish() erases only a line that exists.
  drawn_ = true;
}

void ProgressLine::finish() {
  // A run that never drew prints nothing at all.
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace zektool
