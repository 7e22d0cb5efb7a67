// Signature verification throughput: UpdateArchiveReader::check_signature over a 500 MiB
// archive signed with the development primary key, beside `openssl dgst -sha384 -verify` of
// the same signed bytes. Both files are read once beforehand so that both runs read from the
// page cache; the two sides alternate five times and each side's best run counts, both in
// wall-clock time and in CPU time (the steadier figure on a busy machine).
//
// Usage: archive_signature_bench [DIR]   (temporary files go to DIR, default $TMPDIR or /tmp)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/coding.hpp"
#include "archive/zek_format.hpp"

namespace {

constexpr std::uint64_t kArchiveSize = 524288000;  // the largest archive that is verified
constexpr std::uint32_t kSignatureLength = 512;    // RSA-4096
constexpr int kRuns = 5;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Writes the archive (with a zero signature slot) and its signed bytes; the item is
// pseudo-random data so that nothing in the path can take a shortcut.
bool write_files(const std::string& archive_path, const std::string& signed_path) {
  const std::string name = "big.bin";
  const auto item_offset =
      static_cast<std::uint32_t>(kZekHeaderSize + kZekSignatureEntryHeaderSize + kSignatureLength);
  const auto entry_size = static_cast<std::uint32_t>(kZekEntryFixedSize + name.size() + 1);
  const auto index_offset = static_cast<std::uint32_t>(kArchiveSize - kZekFieldSize - entry_size);
  std::string head(std::begin(kZekMagic), std::end(kZekMagic));
  put_be32(&head, index_offset);
  put_be64(&head, kArchiveSize);
  put_be32(&head, 1);  // one signature
  put_be32(&head, kZekSignatureAlgorithmRsaSha384);
  put_be32(&head, kSignatureLength);
  std::string tail;
  put_be32(&tail, entry_size);
  put_be32(&tail, item_offset);
  put_be32(&tail, index_offset - item_offset);
  put_be32(&tail, 0644);
  tail += name;
  tail.push_back('\0');

  std::FILE* archive = std::fopen(archive_path.c_str(), "wb");
  std::FILE* signed_bytes = std::fopen(signed_path.c_str(), "wb");
  if (archive == nullptr || signed_bytes == nullptr) return false;
  std::fwrite(head.data(), 1, head.size(), archive);
  std::fwrite(head.data(), 1, head.size(), signed_bytes);
  std::string slot(kSignatureLength, '\0');
  std::fwrite(slot.data(), 1, slot.size(), archive);

  std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  std::uint64_t left = index_offset - item_offset;
  while (left > 0) {
    for (std::uint64_t& word : chunk) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    std::size_t n = left < chunk.size() * 8 ? static_cast<std::size_t>(left) : chunk.size() * 8;
    std::fwrite(chunk.data(), 1, n, archive);
    std::fwrite(chunk.data(), 1, n, signed_bytes);
    left -= n;
  }
  std::fwrite(tail.data(), 1, tail.size(), archive);
  std::fwrite(tail.data(), 1, tail.size(), signed_bytes);
  bool ok = std::fclose(archive) == 0;
  return std::fclose(signed_bytes) == 0 && ok;
}

bool insert_signature(const std::string& archive_path, const std::string& signature_path) {
  std::FILE* sig = std::fopen(signature_path.c_str(), "rb");
  std::FILE* archive = std::fopen(archive_path.c_str(), "r+b");
  if (sig == nullptr || archive == nullptr) return false;
  std::string bytes(kSignatureLength, '\0');
  bool ok = std::fread(bytes.data(), 1, bytes.size(), sig) == bytes.size() &&
            std::fseek(archive, 28, SEEK_SET) == 0 &&
            std::fwrite(bytes.data(), 1, bytes.size(), archive) == bytes.size();
  std::fclose(sig);
  return std::fclose(archive) == 0 && ok;
}

struct Timing {
  double wall = 1e9;  // best wall-clock seconds
  double cpu = 1e9;   // best CPU seconds (user + system) of the process doing the work
};

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `body` once and keeps its times in `timing` when they are the best so far; `who` is
// RUSAGE_SELF for work in this process and RUSAGE_CHILDREN for a command.
bool measure(Timing& timing, int who, const std::function<bool()>& body) {
  double cpu_start = cpu_seconds(who);
  auto start = std::chrono::steady_clock::now();
  if (!body()) return false;
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  timing.wall = std::min(timing.wall, wall.count());
  timing.cpu = std::min(timing.cpu, cpu_seconds(who) - cpu_start);
  return true;
}

int benchmark(const std::string& dir) {
  const std::string archive = dir + "/update.zek";
  const std::string signed_bytes = dir + "/signed.bin";
  const std::string signature = dir + "/signature.bin";
  const std::string public_key = dir + "/public.pem";
  const std::string key = UPDATER_DEV_PRIMARY_KEY;
  if (!write_files(archive, signed_bytes) ||
      !run("openssl dgst -sha384 -sign '" + key + "' -out '" + signature + "' '" + signed_bytes +
           "'") ||
      !insert_signature(archive, signature) ||
      !run("openssl x509 -inform DER -in '" UPDATER_DEV_PRIMARY_CERT "' -pubkey -noout > '" +
           public_key + "'") ||
      !run("cat '" + archive + "' '" + signed_bytes + "' > /dev/null")) {
    std::fprintf(stderr, "could not prepare the benchmark files in %s\n", dir.c_str());
    return 1;
  }

  UpdateArchiveReader reader;
  if (reader.open_archive(archive.c_str()) != 0) return 1;
  const std::string verify = "openssl dgst -sha384 -verify '" + public_key + "' -signature '" +
                             signature + "' '" + signed_bytes + "' > /dev/null";
  // The two sides alternate so that a change in the machine's load hits both alike.
  Timing ours;
  Timing theirs;
  for (int i = 0; i < kRuns; ++i) {
    if (!measure(ours, RUSAGE_SELF, [&] { return reader.check_signature() == 0; }) ||
        !measure(theirs, RUSAGE_CHILDREN, [&] { return run(verify); })) {
      std::fprintf(stderr, "a verification failed\n");
      return 1;
    }
  }
  reader.close_archive();
  const double mb = kArchiveSize / 1e6;
  std::printf("archive: %llu bytes, RSA-4096 PKCS #1 v1.5 SHA-384, best of %d alternating runs\n",
              static_cast<unsigned long long>(kArchiveSize), kRuns);
  std::printf("                                 wall clock            CPU time\n");
  std::printf("check_signature:               %8.1f MB/s (%.3f s)  %8.1f MB/s (%.3f s)\n",
              mb / ours.wall, ours.wall, mb / ours.cpu, ours.cpu);
  std::printf("openssl dgst -sha384 -verify:  %8.1f MB/s (%.3f s)  %8.1f MB/s (%.3f s)\n",
              mb / theirs.wall, theirs.wall, mb / theirs.cpu, theirs.cpu);
  std::printf("ratio (ours / openssl):        %8.3f                %8.3f       (goal >= 0.95)\n",
              theirs.wall / ours.wall, theirs.cpu / ours.cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!UPDATER_EMBEDS_DEV_CERTS) {
    std::fprintf(stderr,
                 "this build embeds release certificates; the benchmark signs with the "
                 "development key and needs a build without UPDATER_PRIMARY_CERT\n");
    return 1;
  }
  const char* env = std::getenv("TMPDIR");
  std::string base = argc > 1 ? argv[1] : (env != nullptr && *env != '\0' ? env : "/tmp");
  std::string pattern = base + "/archive-signature-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int result = benchmark(pattern);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return result;
}
