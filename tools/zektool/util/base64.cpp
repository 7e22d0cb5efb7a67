/*
 * Converts between bytes and padded base64 text with OpenSSL's block functions. Encoding sizes the
 * output string from the input length. Decoding first drops white space, then removes the bytes
 * that the padding adds.
 */
#include "zektool/util/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

namespace zektool {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes give 4*2+1 = 9, and the result is cut back to the returned 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                               static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact),
               [](unsigned char c) { return !std::isspace(c); });
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  // The block decoder always yields three bytes per four characters: "xx==" gives 3 bytes, and the
  // two '=' then cut it to 1.
  std::vector<std::uint8_t> bytes(compact.size() / 4 * 3);
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                               static_cast<int>(compact.size()));
  if (length < 0) return std::nullopt;
  // The block decoder counts the padding as zero bytes; drop them.
  std::size_t padding = compact.size() - compact.find_last_not_of('=') - 1;
  if (padding > 2) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace zektool
