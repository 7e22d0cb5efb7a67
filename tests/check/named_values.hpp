// Enum values of the messages written by name in test tables, and check errors printed readably
// when an expectation fails.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "messages/website.hpp"

namespace sentrel::messages {

// The number an enum value travels as in the messages.
template <class Enum>
constexpr std::int32_t number(Enum value) {
  return static_cast<std::int32_t>(value);
}

inline CheckError check_error(CheckErrorCode code, std::string message) {
  return CheckError{number(code), std::move(message)};
}

// How GoogleTest shows a CheckError: "code: message".
inline void PrintTo(const CheckError& error, std::ostream* os) {
  *os << error.code << ": " << error.message;
}

}  // namespace sentrel::messages
