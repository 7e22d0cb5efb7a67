/*
 * Measures and writes base-128 varints: seven bits per byte, least significant first.
 */
#include "messages/wire_writer.hpp"

namespace sentrel::messages::wire {

std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  // For 300: one shift leaves 2, so two bytes.
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void WireWriter::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_[written_++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out_[written_++] = static_cast<char>(value);
}

}  // namespace sentrel::messages::wire
