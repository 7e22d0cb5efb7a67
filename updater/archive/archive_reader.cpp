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
#include "archive/signature.hpp"
#include "archive/update_status.hpp"
#include "archive/xz_decoder.hpp"
#include "archive/zek_format.hpp"

namespace {

// Allocates `*size` bytes, falling back to the small size once; the reduced size sticks.
unsigned char* allocate_buffer(std::size_t* size) {
  auto* buffer = static_cast<unsigned char*>(std::malloc(*size));
  if (buffer != nullptr) return buffer;
  *size = kArchiveFallbackBufferSize;
  return static_cast<unsigned char*>(std::malloc(*size));
}

bool write_all(std::FILE* stream, const unsigned char* data, std::size_t size) {
  return std::fwrite(data, 1, size, stream) == size;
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

struct DecoderHandle {
  XzDecoder* decoder;
  ~DecoderHandle() { xz_decoder_free(decoder); }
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
  if (archive_ != nullptr) {
    zek_close(archive_);
    archive_ = nullptr;
  }
  std::free(in_buffer_);
  std::free(out_buffer_);
  in_buffer_ = nullptr;
  out_buffer_ = nullptr;
}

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
  DecoderHandle handle{xz_decoder_create(XzMode::dynamic, kArchiveDictionaryLimit)};
  if (handle.decoder == nullptr) return kStatusDecompressFailed;

  XzBuffers buffers{in_buffer_, 0, 0, out_buffer_, 0, out_buffer_size_};
  std::uint32_t consumed = 0;
  XzResult result;
  do {
    if (item->length == 0) return kStatusEmptyItem;
    if (consumed < item->length && buffers.in_pos == buffers.in_size) {
      long count = zek_read_at(archive_, item, consumed, in_buffer_, in_buffer_size_);
      if (count <= 0) return kStatusReadError;
      consumed += static_cast<std::uint32_t>(count);
      buffers.in_pos = 0;
      buffers.in_size = static_cast<std::size_t>(count);
    }
    result = xz_decoder_run(handle.decoder, &buffers);
    if (buffers.out_pos == buffers.out_size) {
      if (!write_all(stream, out_buffer_, out_buffer_size_)) return kStatusExtractWriteFailed;
      buffers.out_pos = 0;
    }
  } while (result == XZ_OK);

  if (result != XZ_STREAM_END) return kStatusDecompressFailed;
  return write_all(stream, out_buffer_, buffers.out_pos) ? kStatusOk : kStatusExtractWriteFailed;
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
