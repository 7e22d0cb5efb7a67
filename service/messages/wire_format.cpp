/*
 * Gives each accepted wire type the name that failure texts quote, as in "invalid wire type:
 * Varint (expected LengthDelimited)".
 */
#include "messages/wire_format.hpp"

namespace sentrel::messages::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

}  // namespace sentrel::messages::wire
