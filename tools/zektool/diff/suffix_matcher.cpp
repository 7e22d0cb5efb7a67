#include "zektool/diff/suffix_matcher.hpp"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace zektool {
namespace {

constexpr size_t kBuckets = 1 << 16;
// Texts at least this large are indexed as two halves.
constexpr size_t kSplitSize = 1 << 20;

uint32_t bucket_of(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

}  // namespace

SuffixMatcher::Piece::Piece(std::span<const uint8_t> text, int64_t offset)
    : text_(text),
      offset_(offset),
      suffixes_(new int32_t[std::max<size_t>(text.size(), 1)]),
      bucket_start_(new int32_t[kBuckets + 1]()) {
  const auto n = static_cast<int32_t>(text.size());
  if (n > 0 && divsufsort(text.data(), suffixes_.get(), n) != 0) throw std::bad_alloc();

  // Count the suffixes per two-byte prefix, then turn the counts into starting indices.
  for (int32_t i = 0; i + 1 < n; ++i) ++bucket_start_[bucket_of(text.data() + i) + 1];
  if (n > 0) ++bucket_start_[(uint32_t{text[n - 1]} << 8) + 1];
  for (size_t k = 1; k <= kBuckets; ++k) bucket_start_[k] += bucket_start_[k - 1];
}

int64_t SuffixMatcher::Piece::common_length(int64_t position, std::span<const uint8_t> needle,
                                            int64_t skip) const {
  const uint8_t* a = text_.data() + position;
  const uint8_t* b = needle.data();
  const size_t limit = std::min(text_.size() - position, needle.size());
  size_t i = static_cast<size_t>(skip);
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return static_cast<int64_t>(i + __builtin_ctzll(x ^ y) / 8);
  }
  while (i < limit && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

// Bisects the sorted suffixes. Every suffix between two others shares with the needle at least
// the shorter of those two's common prefixes, so each comparison starts after that many bytes.
SuffixMatch SuffixMatcher::Piece::search(std::span<const uint8_t> needle, int64_t first,
                                         int64_t last) const {
  int64_t first_common = common_length(suffixes_[first], needle, 0);
  int64_t last_common = common_length(suffixes_[last], needle, 0);
  while (last - first >= 2) {
    const int64_t middle = first + (last - first) / 2;
    const int64_t at = suffixes_[middle];
    const int64_t common = common_length(at, needle, std::min(first_common, last_common));
    const int64_t comparable =
        std::min<int64_t>(static_cast<int64_t>(text_.size()) - at, needle.size());
    // A suffix that is a prefix of the needle, or the other way round, counts as not smaller.
    if (common < comparable && text_[at + common] < needle[common]) {
      first = middle;
      first_common = common;
    } else {
      last = middle;
      last_common = common;
    }
  }
  if (last_common > first_common) return {offset_ + suffixes_[last], last_common};
  return {offset_ + suffixes_[first], first_common};
}

SuffixMatch SuffixMatcher::Piece::longest_prefix(std::span<const uint8_t> needle) const {
  const auto n = static_cast<int64_t>(text_.size());
  if (n == 0 || needle.empty()) return {};
  if (needle.size() >= 2) {
    const uint32_t bucket = bucket_of(needle.data());
    const int64_t first = bucket_start_[bucket];
    const int64_t end = bucket_start_[bucket + 1];
    if (first < end) return search(needle, first, end - 1);
  }
  return search(needle, 0, n - 1);
}

// Sorting dominates the matcher's cost and runs on one core; two halves sort in well under
// half the time of the whole on two. A match that crosses the middle is found in two parts.
SuffixMatcher::SuffixMatcher(std::span<const uint8_t> text) {
  if (text.size() < kSplitSize) {
    pieces_.emplace_back(text, 0);
    return;
  }
  const size_t middle = text.size() / 2;
  std::optional<Piece> second;
  std::exception_ptr second_failure;
  {
    std::jthread worker([&] {
      try {
        second.emplace(text.subspan(middle), static_cast<int64_t>(middle));
      } catch (...) {
        second_failure = std::current_exception();
      }
    });
    pieces_.emplace_back(text.first(middle), 0);
  }  // joins the worker, also when the first half throws
  if (second_failure) std::rethrow_exception(second_failure);
  pieces_.push_back(std::move(*second));
}

SuffixMatch SuffixMatcher::longest_prefix(std::span<const uint8_t> needle) const {
  SuffixMatch best;
  for (const Piece& piece : pieces_) {
    const SuffixMatch match = piece.longest_prefix(needle);
    if (match.length > best.length) best = match;
  }
  return best;
}

}  // namespace zektool
