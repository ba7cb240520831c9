#pragma once
// Failures travel as values: every module returns Result<T, ItsError>. g++ 12 in C++20 mode has no
// std::expected, so this is the small subset of it that the code needs.

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qv {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  requires std::constructible_from<E, G> Result(Err<G> failure)
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  requires std::constructible_from<E, G> Result(Err<G> failure) : error_(E(std::move(failure.error))) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
};

// Error types render their fixed texts through message(). A type opts in to being printed by fmt that way
// by declaring `using formatted_by_message = void;`; types that merely have a message() (std::error_code)
// are left alone, so printing one goes through os_error_text and keeps its " (os error N)".
template <class T>
concept FormattedByMessage = requires(const T& value) {
  typename T::formatted_by_message;
  { value.message() } -> std::convertible_to<std::string>;
};

}  // namespace qv

template <class T>
requires qv::FormattedByMessage<T>
struct fmt::formatter<T> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const T& value, Context& context) const {
    return fmt::formatter<std::string>::format(value.message(), context);
  }
};
