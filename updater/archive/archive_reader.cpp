#include "archive/archive_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/embedded_certificates.hpp"
#include "archive/item_decoding.hpp"
#include "archive/signature.hpp"
#include "archive/update_status.hpp"
#include "archive/xz_decoder.hpp"
#include "archive/zek_format.hpp"

// A stream that the reader refuses must not be decoded ahead, or its extraction would succeed.
static_assert(kDecodeAheadDictionaryLimit <= kArchiveDictionaryLimit);

namespace {

// Allocates `*size` bytes, falling back to the small size once; the reduced size sticks.
unsigned char* allocate_buffer(std::size_t* size) {
  auto* buffer = static_cast<unsigned char*>(std::malloc(*size));
  if (buffer != nullptr) return buffer;
  *size = kArchiveFallbackBufferSize;
  return static_cast<unsigned char*>(std::malloc(*size));
}

class StreamSink final : public DecodedSink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}
  bool take(const unsigned char* bytes, std::size_t size) override {
    return std::fwrite(bytes, 1, size, stream_) == size;
  }

 private:
  std::FILE* stream_;
};

// Bytes decoded ahead go out in the windows a decode would have written them in, so that a stream
// that fails midway holds the same bytes either way.
UpdateStatus write_in_windows(const DecodedItem& item, std::size_t window, DecodedSink& sink) {
  std::size_t done = 0;
  while (item.size() - done >= window) {
    if (!sink.take(item.data() + done, window)) return kStatusExtractWriteFailed;
    done += window;
  }
  return sink.take(item.data() + done, item.size() - done) ? kStatusOk : kStatusExtractWriteFailed;
}

// The head of an archive that holds every signature it can carry.
constexpr std::size_t kSignedHeadSize =
    kZekHeaderSize + kZekMaxSignatures * (kZekSignatureEntryHeaderSize + kZekMaxSignatureLength);

// FNV-1a, 64 bits: the signatures in the head already tell signed archives apart; the digest
// only has to keep the identity short.
std::uint64_t fnv1a(const unsigned char* bytes, std::size_t size) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

struct MemoryStreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

UpdateArchiveReader::UpdateArchiveReader(std::size_t in_buffer_size, std::size_t out_buffer_size)
    : in_buffer_size_(in_buffer_size), out_buffer_size_(out_buffer_size) {}

UpdateArchiveReader::~UpdateArchiveReader() { close_archive(); }

UpdateStatus UpdateArchiveReader::open_archive(const char* path) {
  close_archive();
  in_buffer_ = allocate_buffer(&in_buffer_size_);
  if (in_buffer_ == nullptr) return kStatusReaderNoMemory;
  out_buffer_ = allocate_buffer(&out_buffer_size_);
  if (out_buffer_ == nullptr) return kStatusReaderNoMemory;
  archive_ = zek_open(path);
  if (archive_ == nullptr) return kStatusReadError;
  xz_checksum_tables_init();
  return kStatusOk;
}

void UpdateArchiveReader::close_archive() {
  stop_decoding_ahead();
  if (archive_ != nullptr) {
    zek_close(archive_);
    archive_ = nullptr;
  }
  std::free(in_buffer_);
  std::free(out_buffer_);
  in_buffer_ = nullptr;
  out_buffer_ = nullptr;
}

void UpdateArchiveReader::decode_ahead(const std::vector<std::string>& names, unsigned threads) {
  stop_decoding_ahead();
  if (archive_ == nullptr || threads == 0) return;
  // Looked up here, on the caller's thread: the threads never touch the index.
  std::vector<const ZekEntry*> items;
  items.reserve(names.size());
  for (const std::string& name : names) {
    if (const ZekEntry* item = find_item(name.c_str())) items.push_back(item);
  }
  decode_ahead_ =
      std::make_unique<DecodeAhead>(archive_, items, threads, in_buffer_size_, out_buffer_size_);
}

void UpdateArchiveReader::stop_decoding_ahead() { decode_ahead_.reset(); }

const ZekEntry* UpdateArchiveReader::find_item(const char* name) const {
  return archive_ != nullptr ? zek_lookup(archive_, name) : nullptr;
}

UpdateStatus UpdateArchiveReader::extract_to_stream(const char* name, std::FILE* stream) {
  const ZekEntry* item = find_item(name);
  if (item == nullptr) return kStatusReadError;
  return decode_item(item, stream);
}

UpdateStatus UpdateArchiveReader::extract_to_memory(const char* name, std::string* text) {
  const ZekEntry* item = find_item(name);
  if (item == nullptr) return kStatusReadError;
  char* bytes = nullptr;
  std::size_t size = 0;
  std::unique_ptr<std::FILE, MemoryStreamCloser> memory(open_memstream(&bytes, &size));
  if (!memory) return kStatusBufferNoMemory;
  UpdateStatus result = decode_item(item, memory.get());
  // Closing the stream settles `bytes` and `size`; a buffer that could not grow fails it.
  if (std::fclose(memory.release()) != 0 && result == kStatusOk) result = kStatusExtractWriteFailed;
  if (result == kStatusOk) text->assign(bytes, size);
  std::free(bytes);
  return result;
}

UpdateStatus UpdateArchiveReader::item_mode(const char* name, mode_t* mode) const {
  const ZekEntry* item = find_item(name);
  if (item == nullptr) return kStatusReadError;
  *mode = static_cast<mode_t>(item->mode);
  return kStatusOk;
}

UpdateStatus UpdateArchiveReader::identity(std::string* text) const {
  if (archive_ == nullptr) return kStatusArchiveNotOpen;
  const int fd = fileno(archive_->stream);
  struct stat info;
  if (fstat(fd, &info) != 0) return kStatusReadError;
  unsigned char head[kSignedHeadSize];
  const std::size_t wanted =
      std::min<std::size_t>(sizeof head, static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(fd, head + done, wanted - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kStatusReadError;
    done += static_cast<std::size_t>(got);
  }
  char line[64];
  std::snprintf(line, sizeof line, "%lld-%016" PRIx64, static_cast<long long>(info.st_size),
                fnv1a(head, wanted));
  *text = line;
  return kStatusOk;
}

UpdateStatus UpdateArchiveReader::extract_to_file(const char* name, const char* path) {
  const ZekEntry* item = find_item(name);
  if (item == nullptr) return kStatusReadError;
  // A symbolic link at the path is refused, never written through.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(item->mode));
  if (fd < 0) return kStatusWriteError;
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    ::close(fd);
    return kStatusWriteError;
  }
  UpdateStatus result = decode_item(item, stream);
  // Data still buffered in the stream that cannot be written is a short write too.
  if (std::fclose(stream) != 0 && result == kStatusOk) result = kStatusExtractWriteFailed;
  return result;
}

UpdateStatus UpdateArchiveReader::decode_item(const ZekEntry* item, std::FILE* stream) {
  StreamSink sink(stream);
  const ItemWindows windows{in_buffer_, in_buffer_size_, out_buffer_, out_buffer_size_};
  if (decode_ahead_ != nullptr) {
    const DecodedItem decoded = decode_ahead_->take(item, windows);
    if (decoded) return write_in_windows(decoded, out_buffer_size_, sink);
  }
  return decode_stored_item(archive_, *item, kArchiveDictionaryLimit, windows, sink);
}

UpdateStatus UpdateArchiveReader::check_signature() {
  if (archive_ == nullptr) return kStatusArchiveNotOpen;
  const unsigned char* primary[] = {kPrimaryCertificate};
  const std::uint32_t primary_length[] = {kPrimaryCertificateLength};
  ZekVerifyMessages primary_failure;
  if (zek_verify_with_certificates(archive_, primary, primary_length, 1, &primary_failure) ==
      kZekVerified) {
    return kStatusOk;
  }
  const unsigned char* secondary[] = {kSecondaryCertificate};
  const std::uint32_t secondary_length[] = {kSecondaryCertificateLength};
  ZekVerifyMessages secondary_failure;
  if (zek_verify_with_certificates(archive_, secondary, secondary_length, 1, &secondary_failure) ==
      kZekVerified) {
    return kStatusOk;
  }
  // Both attempts read the same archive, so they fail for the same reason unless a certificate
  // itself is at fault: that reason is said once.
  std::fputs(primary_failure.text(), stderr);
  if (std::strcmp(primary_failure.text(), secondary_failure.text()) != 0) {
    std::fputs(secondary_failure.text(), stderr);
  }
  return kStatusSignatureInvalid;
}

UpdateArchiveReader& update_archive_reader() {
  // Destroyed at process exit, which closes whatever archive is still open.
  static UpdateArchiveReader reader;
  return reader;
}
