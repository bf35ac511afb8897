/*
 * Carries either a value or an error message out of a function, without exceptions. Both
 * constructors convert implicitly, so a function can return a plain value or an Error; callers
 * test the result before they read it.
 */
#pragma once
// A small result type with the member names of std::expected, so it can become one later.
#include <string>
#include <utility>
#include <variant>

namespace lumora::framework {

struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Throws std::bad_variant_access when the result holds an error; error() does the same when it
  // holds a value.
  [[nodiscard]] T& value() & { return std::get<0>(data_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(data_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(data_)); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(data_).message; }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // The flag, not the text, marks failure, so an empty message still counts as one.
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}
  [[nodiscard]] bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  // Empty on success, where the general template would throw.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace lumora::framework
