#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace sentrel::metrics {
namespace {

// The fields of /proc/self/stat that follow the command name (which may hold spaces and
// parentheses, hence the search for the last ')'). Field 3 (state) is the first one here.
struct StatFields {
  unsigned long long user_ticks = 0, system_ticks = 0, start_ticks = 0, virtual_bytes = 0;
  long long resident_pages = 0;
};

std::optional<StatFields> read_stat() {
  std::ifstream file("/proc/self/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string skipped;
  StatFields stat;
  // Fields 3 to 13, then utime (14), stime (15), fields 16 to 21, starttime (22), vsize (23),
  // rss (24).
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  fields >> stat.user_ticks >> stat.system_ticks;
  for (int field = 16; field <= 21; ++field) fields >> skipped;
  fields >> stat.start_ticks >> stat.virtual_bytes >> stat.resident_pages;
  if (!fields) return std::nullopt;
  return stat;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> boot_time() {
  std::ifstream file("/proc/stat");
  std::string key;
  double value = 0;
  while (file >> key) {
    if (key == "btime" && file >> value) return value;
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::uint64_t count_open_fds() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcessStats> read_process_stats() {
  const auto stat = read_stat();
  const auto booted = boot_time();
  if (!stat || !booted) return std::nullopt;
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessStats stats;
  stats.cpu_seconds =
      static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks_per_second;
  stats.resident_bytes = static_cast<std::uint64_t>(stat->resident_pages) *
                         static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  stats.virtual_bytes = stat->virtual_bytes;
  stats.start_time_seconds = *booted + static_cast<double>(stat->start_ticks) / ticks_per_second;
  stats.open_fds = count_open_fds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stats.max_fds = limit.rlim_cur;
  return stats;
}

}  // namespace sentrel::metrics
