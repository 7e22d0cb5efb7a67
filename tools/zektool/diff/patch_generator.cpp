#include "zektool/diff/patch_generator.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "archive/patch.hpp"
#include "zektool/diff/suffix_matcher.hpp"

namespace zektool {
namespace {

// A new match must beat the old alignment by more than this many bytes to end the current
// add run; smaller gains are cheaper as diff bytes than as a new triple.
constexpr int64_t kMatchGain = 8;
// Equal bytes in the current alignment that make a stretch not worth searching.
constexpr int64_t kAlignedRun = 32;
// New files at least this large are scanned as two halves on two threads.
constexpr size_t kSplitSize = 1 << 20;

// Plans the triples for the new bytes [begin, end), starting at old position `start`. The
// source position after its last triple is final_position().
class Planner {
 public:
  Planner(std::span<const uint8_t> source, std::span<const uint8_t> target,
          const SuffixMatcher& matcher, int64_t begin, int64_t end, int64_t start)
      : old_(source),
        new_(target),
        old_size_(static_cast<int64_t>(source.size())),
        begin_(begin),
        new_size_(end),
        matcher_(matcher),
        lastscan_(begin),
        lastpos_(start) {}

  void run();
  std::vector<PatchTriple>& triples() { return triples_; }
  int64_t final_position() const { return lastpos_; }

 private:
  // True when new byte `i` equals the old byte `offset` further on.
  bool same_at(int64_t i, int64_t offset) const {
    const int64_t j = i + offset;
    return j >= 0 && j < old_size_ && old_[j] == new_[i];
  }
  // Length of the add run that extends the previous match forwards from lastscan_.
  int64_t extend_forward(int64_t scan) const;
  // Length by which the match at `pos` for new position `scan` extends backwards.
  int64_t extend_backward(int64_t scan, int64_t pos) const;
  // Length of the stretch from `scan` that the current alignment covers well enough to skip
  // the search: at most kMatchGain differing bytes, then at least kAlignedRun equal ones, up to
  // the next difference. 0 when there is no such stretch.
  int64_t aligned_stretch(int64_t scan) const;
  void emit(int64_t scan, int64_t pos);

  std::span<const uint8_t> old_, new_;
  int64_t old_size_, begin_, new_size_;  // new_size_ is the end of the planned range
  const SuffixMatcher& matcher_;
  std::vector<PatchTriple> triples_;
  int64_t lastscan_, lastpos_, lastoffset_ = 0;
};

// Approximate extensions keep going while at least half of the bytes so far match, and end at
// the point where matches minus mismatches peaked.
int64_t Planner::extend_forward(int64_t scan) const {
  int64_t matched = 0, best_score = 0, best_length = 0;
  for (int64_t i = 0; lastscan_ + i < scan && lastpos_ + i < old_size_;) {
    if (old_[lastpos_ + i] == new_[lastscan_ + i]) ++matched;
    ++i;
    if (matched * 2 - i > best_score * 2 - best_length) {
      best_score = matched;
      best_length = i;
    }
  }
  return best_length;
}

int64_t Planner::extend_backward(int64_t scan, int64_t pos) const {
  if (scan >= new_size_) return 0;
  int64_t matched = 0, best_score = 0, best_length = 0;
  for (int64_t i = 1; scan >= lastscan_ + i && pos >= i; ++i) {
    if (old_[pos - i] == new_[scan - i]) ++matched;
    if (matched * 2 - i > best_score * 2 - best_length) {
      best_score = matched;
      best_length = i;
    }
  }
  return best_length;
}

// Closes the add run that began at lastscan_ and starts the next one at the match (scan, pos).
void Planner::emit(int64_t scan, int64_t pos) {
  int64_t forward = extend_forward(scan);
  int64_t backward = extend_backward(scan, pos);

  // Where the two extensions overlap, split them at the point that matches best.
  if (lastscan_ + forward > scan - backward) {
    const int64_t overlap = (lastscan_ + forward) - (scan - backward);
    int64_t score = 0, best_score = 0, split = 0;
    for (int64_t i = 0; i < overlap; ++i) {
      if (new_[lastscan_ + forward - overlap + i] == old_[lastpos_ + forward - overlap + i])
        ++score;
      if (new_[scan - backward + i] == old_[pos - backward + i]) --score;
      if (score > best_score) {
        best_score = score;
        split = i + 1;
      }
    }
    forward += split - overlap;
    backward -= split;
  }

  triples_.push_back({static_cast<uint32_t>(forward),
                      static_cast<uint32_t>((scan - backward) - (lastscan_ + forward)),
                      static_cast<int32_t>((pos - backward) - (lastpos_ + forward))});
  lastscan_ = scan - backward;
  lastpos_ = pos - backward;
  lastoffset_ = pos - scan;
}

// Most of a rebuilt program stays aligned with its old version: runs of equal bytes broken by a
// few changed ones. There a search cannot pay: a match that starts and ends within the stretch
// beats the alignment by at most the stretch's differing bytes, no more than kMatchGain, so it
// would not be taken. A longer one runs on past the stretch, where the next search still finds
// it, and its backward extension reclaims the stretch.
int64_t Planner::aligned_stretch(int64_t scan) const {
  int64_t burst = 0;
  while (burst <= kMatchGain && scan + burst < new_size_ && !same_at(scan + burst, lastoffset_))
    ++burst;
  if (burst > kMatchGain) return 0;
  int64_t run = 0;
  while (scan + burst + run < new_size_ && same_at(scan + burst + run, lastoffset_)) ++run;
  return run >= kAlignedRun ? burst + run : 0;
}

void Planner::run() {
  int64_t scan = begin_, length = 0, pos = 0;
  lastoffset_ = lastpos_ - lastscan_;
  while (scan < new_size_) {
    // Look for a match that beats keeping the current alignment (lastoffset_).
    int64_t old_score = 0;
    scan += length;
    for (int64_t scored = scan; scan < new_size_; ++scan) {
      if (const int64_t stretch = aligned_stretch(scan); stretch > 0) {
        length = old_score = stretch;
        break;
      }
      const SuffixMatch match = matcher_.longest_prefix(new_.subspan(scan, new_size_ - scan));
      length = match.length;
      pos = match.position;
      for (; scored < scan + length; ++scored)
        if (same_at(scored, lastoffset_)) ++old_score;
      if ((length == old_score && length != 0) || length > old_score + kMatchGain) break;
      if (same_at(scan, lastoffset_)) --old_score;
    }
    if (length != old_score || scan == new_size_) emit(scan, pos);
  }
}

bool write_bytes(std::FILE* out, const uint8_t* bytes, size_t count) {
  return std::fwrite(bytes, 1, count, out) == count;
}

bool write_header(std::span<const uint8_t> source, std::span<const uint8_t> target,
                  const std::vector<PatchTriple>& triples, std::FILE* out) {
  uint64_t diff_length = 0, extra_length = 0;
  for (const PatchTriple& t : triples) {
    diff_length += t.add;
    extra_length += t.copy;
  }
  PatchHeader header;
  std::memcpy(header.tag, kPatchTag, sizeof kPatchTag);
  header.source_length = static_cast<uint32_t>(source.size());
  header.source_crc32 = patch_crc32(source.data(), source.size());
  header.target_length = static_cast<uint32_t>(target.size());
  header.control_length = static_cast<uint32_t>(triples.size() * kPatchTripleSize);
  header.diff_length = static_cast<uint32_t>(diff_length);
  header.extra_length = static_cast<uint32_t>(extra_length);
  uint8_t stored[kPatchHeaderSize];
  encode_patch_header(header, stored);
  return write_bytes(out, stored, sizeof stored);
}

bool write_control(const std::vector<PatchTriple>& triples, std::FILE* out) {
  uint8_t chunk[kPatchTripleSize * 1024];
  size_t used = 0;
  for (const PatchTriple& t : triples) {
    encode_patch_triple(t, chunk + used);
    used += kPatchTripleSize;
    if (used == sizeof chunk) {
      if (!write_bytes(out, chunk, used)) return false;
      used = 0;
    }
  }
  return write_bytes(out, chunk, used);
}

// The diff block: for each add run, new bytes minus the old bytes they are aligned with.
bool write_diff(std::span<const uint8_t> source, std::span<const uint8_t> target,
                const std::vector<PatchTriple>& triples, std::FILE* out) {
  uint8_t chunk[64 * 1024];
  int64_t s = 0, t = 0;
  for (const PatchTriple& triple : triples) {
    for (uint32_t done = 0; done < triple.add;) {
      const uint32_t count = std::min<uint32_t>(triple.add - done, sizeof chunk);
      const uint8_t* from_old = source.data() + s + done;
      const uint8_t* from_new = target.data() + t + done;
      for (uint32_t i = 0; i < count; ++i)
        chunk[i] = static_cast<uint8_t>(from_new[i] - from_old[i]);
      if (!write_bytes(out, chunk, count)) return false;
      done += count;
    }
    s += int64_t{triple.add} + triple.seek;
    t += int64_t{triple.add} + triple.copy;
  }
  return true;
}

// The extra block: the new bytes of every copy run, as they stand in the new file.
bool write_extra(std::span<const uint8_t> target, const std::vector<PatchTriple>& triples,
                 std::FILE* out) {
  int64_t t = 0;
  for (const PatchTriple& triple : triples) {
    t += triple.add;
    if (!write_bytes(out, target.data() + t, triple.copy)) return false;
    t += triple.copy;
  }
  return true;
}

}  // namespace

std::vector<PatchTriple> plan_patch(std::span<const uint8_t> source,
                                    std::span<const uint8_t> target) {
  const SuffixMatcher matcher(source);
  const auto end = static_cast<int64_t>(target.size());
  if (target.size() < kSplitSize) {
    Planner planner(source, target, matcher, 0, end, 0);
    planner.run();
    return std::move(planner.triples());
  }
  // The second half starts aligned with the same old position, the usual guess for two
  // versions of one file; the first half's last seek then moves there.
  const int64_t middle = end / 2;
  const int64_t second_start = std::min<int64_t>(middle, static_cast<int64_t>(source.size()));
  Planner first(source, target, matcher, 0, middle, 0);
  Planner second(source, target, matcher, middle, end, second_start);
  std::thread worker([&second] { second.run(); });
  first.run();
  worker.join();

  std::vector<PatchTriple>& triples = first.triples();
  triples.back().seek += static_cast<int32_t>(second_start - first.final_position());
  triples.insert(triples.end(), second.triples().begin(), second.triples().end());
  return std::move(triples);
}

bool write_patch(std::span<const uint8_t> source, std::span<const uint8_t> target,
                 const std::vector<PatchTriple>& triples, std::FILE* out) {
  return write_header(source, target, triples, out) && write_control(triples, out) &&
         write_diff(source, target, triples, out) && write_extra(target, triples, out);
}

}  // namespace zektool
