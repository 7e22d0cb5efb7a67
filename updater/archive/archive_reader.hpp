// The update engine's one archive reader: an open ZEK archive plus the two work buffers that
// item decompression needs. Every operation returns an UpdateStatus (archive/update_status.hpp)
// as an int, kStatusOk (0) for success, and throws nothing. What each code means here:
//
//   6   kStatusReadError            the archive cannot be opened, the item does not exist, or
//                                   its stored bytes cannot be read
//   7   kStatusWriteError           the destination file cannot be created or opened for writing
//   11  kStatusReaderNoMemory       the work buffers cannot be allocated
//   19  kStatusSignatureInvalid     the signature does not verify against either embedded
//                                   certificate
//   20  kStatusArchiveNotOpen       no archive is open
//   21  kStatusProductInfoMissing   the product information block is missing or unreadable
//   22  kStatusChannelNotAccepted   the archive's channel is not accepted
//   23  kStatusVersionTooOld        the application's version is newer than the archive's
//   39  kStatusDecompressFailed     the decoder cannot be created or the item's stream does not
//                                   decode completely
//   40  kStatusEmptyItem            the item has no stored bytes
//   70  kStatusExtractWriteFailed   writing decompressed bytes out fell short
//
// Items may be decoded ahead of their extraction by threads of the reader's own
// (decode_ahead); an extraction then writes the bytes decoded ahead when there are any, and
// decodes the item itself otherwise, so every result and every byte written is the same either
// way. Apart from those threads, which never outlive the open archive, the reader is used by one
// thread at a time; no locking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/decode_ahead.hpp"
#include "archive/update_status.hpp"
#include "archive/zek_container.hpp"

inline constexpr std::size_t kArchiveBufferSize = 262144;  // 256 KiB
inline constexpr std::size_t kArchiveFallbackBufferSize = 1024;
inline constexpr std::size_t kArchiveDictionaryLimit = 67108864;  // 64 MiB

class UpdateArchiveReader {
 public:
  explicit UpdateArchiveReader(std::size_t in_buffer_size = kArchiveBufferSize,
                               std::size_t out_buffer_size = kArchiveBufferSize);
  ~UpdateArchiveReader();
  UpdateArchiveReader(const UpdateArchiveReader&) = delete;
  UpdateArchiveReader& operator=(const UpdateArchiveReader&) = delete;

  // Closes any open archive, allocates both buffers (a buffer that cannot get its size falls
  // back to 1024 bytes for the rest of the object's life) and opens `path`. 0, 6 or 11; after
  // 6 the buffers stay until the next close. The index is loaded by the first lookup.
  UpdateStatus open_archive(const char* path);

  // Stops decoding ahead, closes the archive and frees both buffers; harmless when nothing is
  // open.
  void close_archive();

  // Starts decoding the items named in `names` ahead of their extraction, in that order (the
  // order in which the caller will extract them), on `threads` threads; with 0 threads, or no
  // archive open, nothing starts. What an earlier call decoded and nobody extracted is dropped
  // first. Names of no item are skipped. Each item is written from memory by its first
  // extraction at most; see archive/decode_ahead.hpp for the budget.
  void decode_ahead(const std::vector<std::string>& names,
                    unsigned threads = decode_ahead_thread_count());

  // Stops the threads decoding ahead, joins them and frees what they decoded and nobody
  // extracted; extractions decode their items themselves again. Harmless when none run.
  void stop_decoding_ahead();

  // Decompresses item `name` into `stream`, which stays open and the caller's. 0, 6, 39, 40, 70.
  UpdateStatus extract_to_stream(const char* name, std::FILE* stream);

  // Decompresses item `name` into `text`, replacing what it held. 0, 6, 13, 39, 40, 70.
  UpdateStatus extract_to_memory(const char* name, std::string* text);

  // The permission bits that item `name` carries, for a file made from it. 0 or 6 (no such item).
  UpdateStatus item_mode(const char* name, mode_t* mode) const;

  // Creates or truncates `path` with the item's mode (filtered by the creation mask) and
  // decompresses item `name` into it; a symbolic link at `path` is refused (7), never written
  // through. 0, 6, 7, 39, 40, 70; no file is created for a missing item, and a partly written
  // file is left in place when decoding fails.
  UpdateStatus extract_to_file(const char* name, const char* path);

  // Verifies the archive with the first embedded certificate, then with the second. 0, 19, 20.
  // Prints nothing when either verifies; a failure of both is explained on stderr once (the
  // second attempt's lines follow only when they differ from the first's).
  UpdateStatus check_signature();

  // Tests the archive's channel against `accepted_channels` (IDs separated by spaces, commas or
  // tabs; missing or empty accepts every channel) and refuses an archive older than
  // `application_version`. 0, 20, 21, 22, 23.
  UpdateStatus check_acceptance(const char* accepted_channels, const char* application_version);

  // What identifies the open archive among others: its size and a digest of its head, which
  // holds the signatures over everything else. 0, 6 or 20.
  UpdateStatus identity(std::string* text) const;

  bool is_open() const { return archive_ != nullptr; }
  ZekArchive* archive() const { return archive_; }
  // The items decoded ahead since the last decode_ahead, or null when none are.
  DecodeAhead* decoding_ahead() const { return decode_ahead_.get(); }
  std::size_t in_buffer_size() const { return in_buffer_size_; }
  std::size_t out_buffer_size() const { return out_buffer_size_; }

 private:
  // The item named `name`, or null when it is missing or no archive is open.
  const ZekEntry* find_item(const char* name) const;
  UpdateStatus decode_item(const ZekEntry* item, std::FILE* stream);

  ZekArchive* archive_ = nullptr;
  std::unique_ptr<DecodeAhead> decode_ahead_;
  unsigned char* in_buffer_ = nullptr;
  unsigned char* out_buffer_ = nullptr;
  std::size_t in_buffer_size_;
  std::size_t out_buffer_size_;
};

// The process's one reader, with 256 KiB buffers; it is closed when the process exits.
UpdateArchiveReader& update_archive_reader();
