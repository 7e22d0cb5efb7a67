// Reading and applying "XBDIFF10" patches. Every length of the format is 32 bits, so all
// position arithmetic is done in 64 bits where no sum can overflow.
#include "archive/patch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "archive/coding.hpp"
#include "archive/update_status.hpp"

namespace {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// The patched bytes are gathered into pieces of this size before they go to the stream. A
// patch's triples add and copy a few bytes each, and the stream's own buffer, a page, would make
// a system call of every page.
constexpr size_t kOutputPieceSize = 256 * 1024;

// Output in pieces: the sums of diff and source bytes are made straight into the piece.
class PieceWriter {
 public:
  explicit PieceWriter(FILE* output)
      : output_(output), piece_(static_cast<uint8_t*>(std::malloc(kOutputPieceSize))) {}

  bool ready() const { return piece_ != nullptr; }

  // Appends `count` bytes, each the sum (modulo 256) of a diff byte and a source byte.
  bool add(const uint8_t* diff, const uint8_t* source, size_t count) {
    while (count != 0) {
      const size_t step = room(count);
      uint8_t* to = piece_.get() + filled_;
      for (size_t i = 0; i < step; ++i) to[i] = static_cast<uint8_t>(diff[i] + source[i]);
      if (!advance(step)) return false;
      diff += step;
      source += step;
      count -= step;
    }
    return true;
  }

  // Appends `count` bytes as they are.
  bool copy(const uint8_t* bytes, size_t count) {
    while (count != 0) {
      const size_t step = room(count);
      std::memcpy(piece_.get() + filled_, bytes, step);
      if (!advance(step)) return false;
      bytes += step;
      count -= step;
    }
    return true;
  }

  // Hands what the piece holds to the stream.
  bool flush() {
    const size_t count = std::exchange(filled_, 0);
    return std::fwrite(piece_.get(), 1, count, output_) == count;
  }

 private:
  size_t room(size_t wanted) const { return std::min(wanted, kOutputPieceSize - filled_); }
  bool advance(size_t count) {
    filled_ += count;
    return filled_ < kOutputPieceSize || flush();
  }

  FILE* output_;
  std::unique_ptr<uint8_t[], FreeDeleter> piece_;
  size_t filled_ = 0;
};

// Cursors through the three blocks and the source while the triples are applied.
struct PatchCursor {
  int64_t source = 0;  // may stand before the source between triples
  uint64_t diff = 0;
  uint64_t extra = 0;
};

// Applies the control block's triples to `source`, from the blocks read after the header.
UpdateStatus apply_triples(const PatchHeader& header, const uint8_t* blocks, const uint8_t* source,
                           PieceWriter& out) {
  const uint8_t* control = blocks;
  const uint8_t* diff = blocks + header.control_length;
  const uint8_t* extra = diff + header.diff_length;
  const int64_t source_length = header.source_length;
  PatchCursor at;

  for (uint64_t c = 0; c < header.control_length; c += kPatchTripleSize) {
    const auto [add, copy, seek] = decode_patch_triple(control + c);

    if (add != 0 && (at.source < 0 || at.source + add > source_length)) {
      return kStatusCorruptPatch;
    }
    if (at.diff + add > header.diff_length) return kStatusCorruptPatch;
    if (add != 0 && !out.add(diff + at.diff, source + at.source, add)) {
      return kStatusPatchWriteFailed;
    }
    at.diff += add;

    if (at.extra + copy > header.extra_length) return kStatusCorruptPatch;
    if (!out.copy(extra + at.extra, copy)) return kStatusPatchWriteFailed;
    at.extra += copy;

    at.source += int64_t{add} + seek;
    if (at.source > source_length) return kStatusCorruptPatch;
  }
  return kStatusOk;
}

// Field positions of the stored header and triple.
constexpr size_t kSourceLengthAt = 8;
constexpr size_t kSourceCrcAt = 12;
constexpr size_t kTargetLengthAt = 16;
constexpr size_t kControlLengthAt = 20;
constexpr size_t kDiffLengthAt = 24;
constexpr size_t kExtraLengthAt = 28;
constexpr size_t kTripleAddAt = 0;
constexpr size_t kTripleCopyAt = 4;
constexpr size_t kTripleSeekAt = 8;

}  // namespace

void encode_patch_header(const PatchHeader& header, uint8_t* out) {
  std::memcpy(out, header.tag, sizeof header.tag);
  encode_be32(out + kSourceLengthAt, header.source_length);
  encode_be32(out + kSourceCrcAt, header.source_crc32);
  encode_be32(out + kTargetLengthAt, header.target_length);
  encode_be32(out + kControlLengthAt, header.control_length);
  encode_be32(out + kDiffLengthAt, header.diff_length);
  encode_be32(out + kExtraLengthAt, header.extra_length);
}

PatchHeader decode_patch_header(const uint8_t* bytes) {
  PatchHeader header;
  std::memcpy(header.tag, bytes, sizeof header.tag);
  header.source_length = decode_be32(bytes + kSourceLengthAt);
  header.source_crc32 = decode_be32(bytes + kSourceCrcAt);
  header.target_length = decode_be32(bytes + kTargetLengthAt);
  header.control_length = decode_be32(bytes + kControlLengthAt);
  header.diff_length = decode_be32(bytes + kDiffLengthAt);
  header.extra_length = decode_be32(bytes + kExtraLengthAt);
  return header;
}

void encode_patch_triple(const PatchTriple& triple, uint8_t* out) {
  encode_be32(out + kTripleAddAt, triple.add);
  encode_be32(out + kTripleCopyAt, triple.copy);
  encode_be32(out + kTripleSeekAt, static_cast<uint32_t>(triple.seek));
}

PatchTriple decode_patch_triple(const uint8_t* bytes) {
  return {decode_be32(bytes + kTripleAddAt), decode_be32(bytes + kTripleCopyAt),
          static_cast<int32_t>(decode_be32(bytes + kTripleSeekAt))};
}

UpdateStatus read_patch_header(FILE* stream, PatchHeader* header) {
  uint8_t raw[kPatchHeaderSize];
  if (std::fread(raw, 1, sizeof raw, stream) != sizeof raw) return kStatusReadError;
  *header = decode_patch_header(raw);

  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return kStatusReadError;
  if (std::memcmp(header->tag, kPatchTag, sizeof kPatchTag) != 0) return kStatusCorruptPatch;
  const uint64_t expected_size = uint64_t{kPatchHeaderSize} + header->control_length +
                                 header->diff_length + header->extra_length;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected_size) {
    return kStatusCorruptPatch;
  }
  return kStatusOk;
}

UpdateStatus apply_patch(const PatchHeader& header, FILE* stream, const uint8_t* source,
                         FILE* output) {
  if (header.control_length % kPatchTripleSize != 0) return kStatusCorruptPatch;
  const uint64_t total = uint64_t{header.control_length} + header.diff_length + header.extra_length;
  std::unique_ptr<uint8_t[], FreeDeleter> blocks(
      static_cast<uint8_t*>(std::malloc(total ? total : 1)));
  PieceWriter out(output);
  if (!blocks || !out.ready()) return kStatusPatchNoMemory;
  if (total != 0 && std::fread(blocks.get(), 1, total, stream) != total) return kStatusReadError;
  const UpdateStatus result = apply_triples(header, blocks.get(), source, out);
  // What was made before a failure reaches the stream too.
  if (!out.flush() && result == kStatusOk) return kStatusPatchWriteFailed;
  return result;
}
