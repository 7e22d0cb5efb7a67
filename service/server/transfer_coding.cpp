/*
 * Walks a Transfer-Encoding list one comma-separated element at a time. Each element is trimmed of
 * spaces and tabs and must be a token. Chunked may appear only as the last element, and any
 * element before it makes the list Unapplied.
 */
#include "server/transfer_coding.hpp"

#include "common/header_rules.hpp"

namespace sentrel::server {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  // Keeps the text from the first to the last non-blank character, so "  chunked\t" gives
  // "chunked".
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool is_chunked(std::string_view coding) { return equals_ignoring_case(coding, "chunked"); }

}  // namespace

TransferCoding judge_transfer_encoding(std::string_view list) {
  bool unapplied = false;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view coding = trimmed(list.substr(0, comma));
    if (!is_header_name(coding)) return TransferCoding::Malformed;
    if (comma == std::string_view::npos) {
      if (!is_chunked(coding)) return TransferCoding::Malformed;
      // For "gzip, chunked", the element gzip set unapplied, so the result is Unapplied.
      return unapplied ? TransferCoding::Unapplied : TransferCoding::Chunked;
    }
    // Chunked applied twice is a sender's fault, not a coding to apply (RFC 9112 §6.1).
    if (is_chunked(coding)) return TransferCoding::Malformed;
    unapplied = true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace sentrel::server
