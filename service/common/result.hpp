// The one way a function of the service reports failure: it returns a Result<T, E>, which holds
// either the value the function produced or the error that took its place. Result<void, E> is
// for functions that produce nothing and can still fail. std::optional stays for values that may
// simply be absent (a header the client did not send), never for failures.
//
// A value or an error converts to the Result implicitly, so `return value;` and
// `return SomeError{...};` both read naturally. A type that converts to both T and E is refused
// at compile time and has to be spelled as one of them.
#pragma once

#include <concepts>
#include <optional>
#include <utility>
#include <variant>

namespace sentrel {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  template <class U>
  requires std::convertible_to<U, T> &&(!std::convertible_to<U, E>)Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class U>
  requires std::convertible_to<U, E> &&(!std::convertible_to<U, T>)Result(U&& error)
      : state_(std::in_place_index<1>, std::forward<U>(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Only when has_value().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  // Only when !has_value().
  const E& error() const& { return std::get<1>(state_); }
  E& error() & { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success.
  Result() = default;

  template <class U>
  requires std::convertible_to<U, E> Result(U&& error)
      : error_(std::in_place, std::forward<U>(error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  // Only when !has_value().
  const E& error() const& { return *error_; }
  E& error() & { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace sentrel
