#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltraxon_desktop_lib {

// A value, or the error that prevented it. By default the error is the text of the failure, as
// the desktop program hands failures to the page; the relay client's results carry its own error
// value (Result<T, strelix::errors::Error>).
template <class T, class E = std::string>
class Result {
  // Where the two sides cannot be mistaken for each other, either one converts implicitly, so that
  // `return value;` and `return error;` read plainly. A text error never does: a string literal
  // would become the value (a bool, a path) instead.
  static constexpr bool kConverts = !std::is_same_v<T, E> && !std::is_same_v<E, std::string>;
  // The error side's parameter where it converts; a type of its own where E repeats T, so that the
  // two (then unused) constructors stay distinct.
  struct Unused {};
  using ErrorParameter = std::conditional_t<std::is_same_v<T, E>, Unused, E>;

 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  // NOLINTBEGIN(google-explicit-constructor): implicit by design, see kConverts
  Result(T value) requires kConverts : state_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorParameter error) requires kConverts : state_(std::in_place_index<1>, std::move(error)) {}
  // NOLINTEND(google-explicit-constructor)

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}

  std::variant<T, E> state_;
};

}  // namespace veltraxon_desktop_lib
