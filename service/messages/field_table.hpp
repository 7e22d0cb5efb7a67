// The vocabulary of a message's field table (website_fields.hpp): one row a field, with its
// number and name in website.proto, its kind and the struct member that holds it. Decoding,
// encoding and the debug form all walk the same rows, so a field is stated once and the three
// cannot disagree about it.
//
// A kind names the schema's type (uint64, string, ...) and brings its wire type. Whether a field
// is repeated or a singular message follows from its member: a std::vector is repeated, a
// std::optional is a singular message that may be absent, anything else a singular scalar.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>

#include "messages/wire_format.hpp"

namespace sentrel::messages::fields {

// What the kinds below share: the wire type their values travel with.
struct VarintValue {
  static constexpr wire::WireType wire_type = wire::WireType::Varint;
};
struct DelimitedValue {
  static constexpr wire::WireType wire_type = wire::WireType::LengthDelimited;
};

struct Uint64Kind : VarintValue {};
struct Uint32Kind : VarintValue {};
struct BoolKind : VarintValue {};
// Held as std::int32_t, so that numbers the enum does not name survive; `Enum` gives the names.
template <class Enum>
struct EnumKind : VarintValue {};
struct StringKind : DelimitedValue {};   // must be UTF-8
struct BytesKind : DelimitedValue {};    // any bytes
struct MessageKind : DelimitedValue {};  // a nested message with a table of its own

// The kinds as they are written in the tables, after the schema's own words.
inline constexpr Uint64Kind uint64{};
inline constexpr Uint32Kind uint32{};
inline constexpr BoolKind boolean{};
template <class Enum>
inline constexpr EnumKind<Enum> enumeration{};
inline constexpr StringKind string{};
inline constexpr BytesKind bytes{};
inline constexpr MessageKind message{};

// How the debug form shows a string or bytes value. Passwords and private keys never reach a
// log record: only whether one was sent shows.
enum class Shown { InFull, Redacted };

template <class Kind, class Owner, class Member>
struct Field {
  std::uint32_t number;
  std::string_view name;
  Kind kind;
  Member Owner::*member;
  Shown shown = Shown::InFull;
};

template <class Kind, class Owner, class Member>
Field(std::uint32_t, std::string_view, Kind, Member Owner::*, Shown = Shown::InFull)
    -> Field<Kind, Owner, Member>;

// A field that the schema declares for clients and the service never fills: it has no member
// and is never written.
struct NeverFilled {
  std::uint32_t number;
  std::string_view name;
};

// Specialised for every message: `name`, the message's name in the schema, and `fields`, a
// tuple of its rows in ascending field number.
template <class Message>
struct Table;

template <class Message>
constexpr bool numbers_ascend() {
  return std::apply(
      [](const auto&... row) {
        const std::array<std::uint32_t, sizeof...(row) + 1> numbers{0, row.number...};
        return std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) ==
               numbers.end();
      },
      Table<Message>::fields);
}

// Calls visit(row) for every row of Message's table, in ascending field number.
template <class Message, class Visit>
void for_each_field(Visit&& visit) {
  static_assert(numbers_ascend<Message>(), "a table lists its fields in ascending number");
  std::apply([&](const auto&... row) { (visit(row), ...); }, Table<Message>::fields);
}

// Calls visit(row) for the row numbered `number`; false when Message has no such field.
template <class Message, class Visit>
bool visit_field(std::uint32_t number, Visit&& visit) {
  return std::apply(
      [&](const auto&... row) { return ((row.number == number && (visit(row), true)) || ...); },
      Table<Message>::fields);
}

}  // namespace sentrel::messages::fields
