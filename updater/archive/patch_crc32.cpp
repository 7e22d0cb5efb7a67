// CRC-32/BZIP2, eight bytes per step ("slicing by eight"). Table k holds the CRC register after
// a byte value followed by k zero bytes, so the eight lookups of one step together account for
// eight consecutive input bytes. Table 0 is the classic one-byte table. All tables are
// computed at compile time.
#include "archive/patch.hpp"

#include <array>
#include <cstdint>

#include "archive/coding.hpp"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;
constexpr size_t kSlices = 8;

using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr CrcTables make_tables() {
  CrcTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
    tables[0][i] = reg;
  }
  for (size_t k = 1; k < kSlices; ++k)
    for (size_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] << 8) ^ tables[0][tables[k - 1][i] >> 24];
  return tables;
}

constexpr CrcTables kTables = make_tables();

inline uint32_t step_byte(uint32_t reg, uint8_t byte) {
  return (reg << 8) ^ kTables[0][(reg >> 24) ^ byte];
}

}  // namespace

uint32_t patch_crc32(const uint8_t* bytes, size_t length) {
  uint32_t reg = 0xFFFFFFFFu;
  for (; length >= kSlices; bytes += kSlices, length -= kSlices) {
    reg ^= decode_be32(bytes);
    reg = kTables[7][reg >> 24] ^ kTables[6][(reg >> 16) & 0xFF] ^ kTables[5][(reg >> 8) & 0xFF] ^
          kTables[4][reg & 0xFF] ^ kTables[3][bytes[4]] ^ kTables[2][bytes[5]] ^
          kTables[1][bytes[6]] ^ kTables[0][bytes[7]];
  }
  for (; length > 0; ++bytes, --length) reg = step_byte(reg, *bytes);
  return ~reg;
}
