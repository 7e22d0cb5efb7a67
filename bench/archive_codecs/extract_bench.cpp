// extract_to_file of a large item beside `xz -dc` of the same stored stream into a file.
//
// usage: extract_bench WORKDIR [MIB]
// Builds an item of MIB (default 200) MiB from real binaries, packs it with zektool create,
// copies the item's stored .xz stream out of the archive, then decodes it once each way (both
// read from the page cache and write a file in WORKDIR) and prints both rates and their ratio.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/update_status.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The largest regular files under the library folder, concatenated up to `size` bytes.
void write_item(const fs::path& path, uint64_t size) {
  std::vector<std::pair<uintmax_t, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(
           "/usr/lib", fs::directory_options::skip_permission_denied)) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      files.emplace_back(entry.file_size(ec), entry.path());
  }
  std::sort(files.rbegin(), files.rend());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uint64_t written = 0;
  for (const auto& [file_size, file] : files) {
    std::ifstream in(file, std::ios::binary);
    while (written < size && in.read(chunk.data(), chunk.size()).gcount() > 0) {
      const uint64_t take = std::min<uint64_t>(in.gcount(), size - written);
      out.write(chunk.data(), take);
      written += take;
    }
    if (written == size) return;
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: extract_bench WORKDIR [MIB]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200) << 20;
  fs::create_directories(dir / "tree");
  const fs::path item = dir / "tree" / "item.bin", archive = dir / "bench.zek";
  const fs::path stream_path = dir / "item.xz", ours = dir / "out.ours", reference = dir / "out.xz";

  if (!fs::exists(archive)) {
    std::printf("building a %llu MiB item and its archive (once)...\n",
                static_cast<unsigned long long>(size >> 20));
    write_item(item, size);
    run(std::string(ZEKTOOL_PROGRAM) + " create " + archive.string() +
        " --channel bench --version 1 -C " + (dir / "tree").string() + " item.bin");
  }

  UpdateArchiveReader reader;
  if (reader.open_archive(archive.c_str()) != kStatusOk) return 1;
  const ZekEntry* entry = zek_lookup(reader.archive(), "item.bin");
  if (entry == nullptr) return 1;
  {
    std::vector<char> stored(entry->length);
    if (zek_read_at(reader.archive(), entry, 0, stored.data(), stored.size()) !=
        static_cast<long>(stored.size()))
      return 1;
    std::ofstream(stream_path, std::ios::binary).write(stored.data(), stored.size());
  }
  run("cat " + stream_path.string() + " " + archive.string() + " > /dev/null");  // both cached

  Clock::time_point start = Clock::now();
  const int result = reader.extract_to_file("item.bin", ours.c_str());
  const double ours_seconds = seconds_since(start);
  if (result != kStatusOk) {
    std::fprintf(stderr, "extract_to_file failed: %d\n", result);
    return 1;
  }

  start = Clock::now();
  run("xz -dc " + stream_path.string() + " > " + reference.string());
  const double reference_seconds = seconds_since(start);
  run("cmp -s " + ours.string() + " " + reference.string());

  const double megabytes = static_cast<double>(fs::file_size(ours)) / 1e6;
  std::printf("item: %.1f MB decoded from a %.1f MB stream\n", megabytes, entry->length / 1e6);
  std::printf("extract_to_file: %6.2f s  %7.1f MB/s\n", ours_seconds, megabytes / ours_seconds);
  std::printf("xz -dc         : %6.2f s  %7.1f MB/s\n", reference_seconds,
              megabytes / reference_seconds);
  std::printf("ratio (extract_to_file / xz -dc throughput): %.3f  (goal >= 0.95)\n",
              reference_seconds / ours_seconds);
  fs::remove(ours);
  fs::remove(reference);
  return 0;
}
