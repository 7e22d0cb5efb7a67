/*
 * Decides whether an opened archive may be applied. check_acceptance reads the product info, then
 * acceptance_of checks the archive's channel against the accepted list and compares versions.
 * version_compare works on strdup copies, because next_piece writes NULs into them to cut off each
 * "."-separated piece. Each piece is parsed into numbers and letter spans that point into those
 * copies. The copies are freed only after the comparison ends.
 */
#include "archive/acceptance.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/archive_reader.hpp"
#include "archive/update_status.hpp"

namespace {

// One byte is kept for the terminator, which the zeroed buffer supplies.
constexpr std::size_t kChannelListCapacity = 512;  // at most 511 characters are looked at
constexpr const char* kChannelSeparators = " ,\t";
// The largest 32-bit value, so "*" outranks any number.
constexpr std::int32_t kStarNumber = 2147483647;

// One "."-separated piece of a version: lead number, letters, trail number, rest.
struct VersionPiece {
  std::int32_t lead_number = 0;
  const char* letters = nullptr;
  std::int32_t letters_length = 0;
  std::int32_t trail_number = 0;
  const char* rest = nullptr;
};

// strtol with base 10, kept as a 32-bit value; `end` receives where the number stopped.
std::int32_t read_number(const char* text, const char** end) {
  char* stop = nullptr;
  long value = std::strtol(text, &stop, 10);
  *end = stop;
  // Only the low 32 bits are kept. Text with no digits gives 0 and leaves `end` at `text`, so "b2"
  // reads as lead 0 with letters "b".
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

void parse_piece(const char* text, VersionPiece* piece) {
  if (std::strcmp(text, "*") == 0) {
    piece->lead_number = kStarNumber;
    return;
  }
  const char* after = nullptr;
  piece->lead_number = read_number(text, &after);
  if (*after == '\0') return;
  if (*after == '+') {
    // "1.0+" is the version just before 1.1: the next number, as a pre-release.
    piece->lead_number =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(piece->lead_number) + 1);
    piece->letters = "pre";
    piece->letters_length = 3;
    return;
  }
  piece->letters = after;
  // The letters end at a digit, '+' or '-'. "3pre1" gives lead 3, letters "pre" (length 3) and
  // trail 1.
  const char* number = std::strpbrk(after, "0123456789+-");
  if (number == nullptr) {
    piece->letters_length = static_cast<std::int32_t>(std::strlen(after));
    return;
  }
  piece->letters_length = static_cast<std::int32_t>(number - after);
  const char* rest = nullptr;
  piece->trail_number = read_number(number, &rest);
  if (*rest != '\0') piece->rest = rest;
}

// Cuts the next piece off `*cursor` (null once the version has no more pieces) into `piece`.
// A trailing "." adds no empty piece. A finished version yields all-zero pieces.
void next_piece(char** cursor, VersionPiece* piece) {
  *piece = VersionPiece{};
  // A finished version compares as zero pieces, so "1.0" equals "1".
  if (*cursor == nullptr) return;
  char* text = *cursor;
  char* dot = std::strchr(text, '.');
  // Writes into the copy, which is why version_compare works on strdup copies.
  if (dot != nullptr) *dot = '\0';
  *cursor = (dot != nullptr && dot[1] != '\0') ? dot + 1 : nullptr;
  parse_piece(text, piece);
}

int compare_numbers(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_letters(const VersionPiece& p, const VersionPiece& q) {
  if (p.letters == nullptr || q.letters == nullptr) {
    if (p.letters == q.letters) return 0;
    return p.letters == nullptr ? 1 : -1;  // no letters is newer (1.0 > 1.0a1)
  }
  std::int32_t common = p.letters_length < q.letters_length ? p.letters_length : q.letters_length;
  for (std::int32_t i = 0; i < common; ++i) {
    // Bytes are compared as signed values.
    auto a = static_cast<signed char>(p.letters[i]);
    auto b = static_cast<signed char>(q.letters[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // With equal common letters the shorter run is older: "a" is older than "ab".
  return compare_numbers(p.letters_length, q.letters_length);
}

int compare_rest(const VersionPiece& p, const VersionPiece& q) {
  if (p.rest == nullptr || q.rest == nullptr) {
    if (p.rest == q.rest) return 0;
    // As with letters, a piece with a rest is older than one without.
    return p.rest == nullptr ? 1 : -1;
  }
  int order = std::strcmp(p.rest, q.rest);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compare_pieces(const VersionPiece& p, const VersionPiece& q) {
  if (int r = compare_numbers(p.lead_number, q.lead_number); r != 0) return r;
  if (int r = compare_letters(p, q); r != 0) return r;
  if (int r = compare_numbers(p.trail_number, q.trail_number); r != 0) return r;
  return compare_rest(p, q);
}

// True when `channel` is one of the separator-delimited IDs of `list` (first 511 characters).
bool channel_listed(const char* list, const char* channel) {
  char buffer[kChannelListCapacity] = {};
  // strtok_r writes into its buffer, so the caller's list is copied first.
  std::strncpy(buffer, list, kChannelListCapacity - 1);
  char* save = nullptr;
  for (char* token = strtok_r(buffer, kChannelSeparators, &save); token != nullptr;
       token = strtok_r(nullptr, kChannelSeparators, &save)) {
    if (std::strcmp(token, channel) == 0) return true;
  }
  return false;
}

UpdateStatus acceptance_of(const ZekProductInfo& info, const char* accepted_channels,
                           const char* application_version) {
  // A null or empty list accepts every channel.
  if (accepted_channels != nullptr && accepted_channels[0] != '\0' &&
      !channel_listed(accepted_channels, info.channel_id)) {
    return kStatusChannelNotAccepted;
  }
  // The archive is refused only when the application compares strictly newer than the product
  // version. Equal versions are accepted.
  return version_compare(application_version, info.product_version) == 1 ? kStatusVersionTooOld
                                                                         : kStatusOk;
}

}  // namespace

int version_compare(const char* a, const char* b) {
  char* copy_a = a != nullptr ? strdup(a) : nullptr;
  char* copy_b = b != nullptr ? strdup(b) : nullptr;
  int result = 1;  // without working copies the application counts as newer
  if (copy_a != nullptr && copy_b != nullptr) {
    char* cursor_a = copy_a;
    char* cursor_b = copy_b;
    do {
      VersionPiece p;
      VersionPiece q;
      next_piece(&cursor_a, &p);
      next_piece(&cursor_b, &q);
      result = compare_pieces(p, q);
    } while (result == 0 && (cursor_a != nullptr || cursor_b != nullptr));
  }
  std::free(copy_a);
  std::free(copy_b);
  return result;
}

UpdateStatus UpdateArchiveReader::check_acceptance(const char* accepted_channels,
                                                   const char* application_version) {
  if (archive_ == nullptr) return kStatusArchiveNotOpen;
  ZekProductInfo info;
  // The strings from the product info are freed below whatever the outcome.
  if (zek_read_product_info(archive_, &info) != 0) return kStatusProductInfoMissing;
  const UpdateStatus result = acceptance_of(info, accepted_channels, application_version);
  std::free(info.channel_id);
  std::free(info.product_version);
  return result;
}
