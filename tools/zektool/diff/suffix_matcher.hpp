// Longest-match search in a file through suffix arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zektool {

struct SuffixMatch {
  int64_t position = 0;  // where the match starts in the indexed file
  int64_t length = 0;    // 0 when not even the first byte occurs
};

class SuffixMatcher {
 public:
  // Sorts the suffixes of `text` (below 2 GiB; it must outlive the matcher); a text of 1 MiB
  // or more as two halves, on two threads at once. Throws std::bad_alloc when memory runs out.
  explicit SuffixMatcher(std::span<const uint8_t> text);

  // A longest prefix of `needle` that occurs in the text and, when the text was indexed in
  // halves, lies within one half. When several are equally long, any one of them.
  SuffixMatch longest_prefix(std::span<const uint8_t> needle) const;

 private:
  // The sorted suffixes of one stretch of the text, which end where the stretch ends.
  class Piece {
   public:
    Piece(std::span<const uint8_t> text, int64_t offset);
    SuffixMatch longest_prefix(std::span<const uint8_t> needle) const;

   private:
    // Suffix array range [first, last] that the binary search narrows down.
    SuffixMatch search(std::span<const uint8_t> needle, int64_t first, int64_t last) const;
    // Length of the common prefix of the suffix at `position` and `needle`, known to be at
    // least `skip`.
    int64_t common_length(int64_t position, std::span<const uint8_t> needle, int64_t skip) const;

    std::span<const uint8_t> text_;
    int64_t offset_;  // of the stretch in the whole text
    std::unique_ptr<int32_t[]> suffixes_;
    // bucket_start_[k] is the first suffix whose two leading bytes are k (high byte first);
    // the bucket of k runs to bucket_start_[k + 1]. It narrows each search before bisecting.
    // The one-byte final suffix sorts first in the bucket of its byte followed by 0.
    std::unique_ptr<int32_t[]> bucket_start_;
  };

  std::vector<Piece> pieces_;
};

}  // namespace zektool
