#pragma once
// Errors are values: an Error carries a text written for a log line and, where
// callers must tell failures apart, a kind. Result<T> holds either a value or an Error.
// Thread safety: plain values; safe to copy between threads, not to share mutably.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tidemark {

struct Error {
  std::string text;
  int kind = 0;  // module-defined; 0 means "no particular kind"

  Error() = default;
  explicit Error(std::string t, int k = 0) : text(std::move(t)), kind(k) {}
  const std::string& message() const { return text; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace tidemark
