// A value or an error text: the return type of every fallible function.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qv {

// Result<T> keeps a variant whose index 0 is the value and index 1 the Error, so ok() is an index
// check, and implicit constructors let a function return a value or Err(...) directly. value(), *,
// -> and error() go through std::get, which throws std::bad_variant_access on the wrong
// alternative, so test ok() first. Result<void> keeps only a flag and a message.
struct Error {
  std::string message;
};

inline Error Err(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // On an rvalue Result the value is moved out rather than copied.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }
  // Moves the message out; the Result is left with an empty error text.
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool ok_ = true;
};

inline Result<void> Ok() {
  return {};
}

}  // namespace qv
