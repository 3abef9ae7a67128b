#pragma once
// Errors are values: a failure carries its text ("operation object: cause"),
// an empty text means success. Result<T> returns a value beside such an error.

#include <string>
#include <string_view>
#include <utility>

struct Error {
  std::string text;

  bool failed() const { return !text.empty(); }
  explicit operator bool() const { return failed(); }

  // "op: cause", the way texts chain through the layers.
  static Error wrap(std::string_view op, const Error& cause) {
    return Error{std::string(op) + ": " + cause.text};
  }
};

template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return !err.failed(); }
};

template <class T>
Result<T> success(T value) {
  return Result<T>{std::move(value), {}};
}

template <class T>
Result<T> failure(Error err) {
  return Result<T>{T{}, std::move(err)};
}
