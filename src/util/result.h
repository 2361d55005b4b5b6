#pragma once
// Errors are values: an Error carries a text written for a log line and, where
// callers must tell failures apart, a kind. Result<T> holds either a value or an Error;
// a module with a richer error record uses Result<T, ItsError>, which converts to Result<T>
// when its error converts to Error.
// Thread safety: plain values; safe to copy between threads, not to share mutably.
#include <optional>
#include <string>
#include <type_traits>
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

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}
  template <typename E2>
    requires(!std::is_same_v<E2, E> && std::is_convertible_v<const E2&, E>)
  Result(Result<T, E2> other)
      : v_(other.ok() ? Variant(std::in_place_index<0>, std::move(other).value())
                      : Variant(std::in_place_index<1>, E(other.error()))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  using Variant = std::variant<T, E>;
  Variant v_;
};

// Result<void>: success or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E err) : err_(std::move(err)) {}
  template <typename E2>
    requires(!std::is_same_v<E2, E> && std::is_convertible_v<const E2&, E>)
  Result(const Result<void, E2>& other) {
    if (!other.ok()) err_.emplace(E(other.error()));
  }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace tidemark
