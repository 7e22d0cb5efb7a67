// Bytes for update tests that look like what updates carry: binaries and their rebuilt versions.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace update_test {

// Bytes shaped like a binary: a small alphabet, so that items compress and patches stay small,
// without zero bytes, so that a zero-filled block in a broken file stands out.
inline std::string binary_like_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(1 + generator() % 63);
  return bytes;
}

// What a rebuild does to a binary: scattered bytes changed, and new code after every 8 KiB, so
// that a patch writes its output in several pieces.
inline std::string rebuilt_binary(const std::string& bytes) {
  std::string result;
  for (std::size_t at = 0; at < bytes.size(); at += 8192) {
    std::string part = bytes.substr(at, 8192);
    for (std::size_t i = 0; i < part.size(); i += 97) part[i] = static_cast<char>(part[i] ^ 0x5a);
    result += part + binary_like_bytes(100, static_cast<unsigned>(at) + 100);
  }
  return result;
}

}  // namespace update_test
