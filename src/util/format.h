#pragma once
// A small formatter with Go's printf verbs, so message texts stay verbatim in code:
//   %s %d %t %q %#q %v %+v %#v %f %e %g %x %X %c %#U %%, flags + - # 0 space, width, precision.
// Types outside the built-in set format through an ADL-found
//   std::string FormatValue(const T&, const tidemark::util::FormatSpec&)
// or a member `std::string String() const` (Go's Stringer), or an `Error`.
// Thread safety: pure functions.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace tidemark::util {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int precision = -1;
};

// Go's strconv.Quote: double-quoted with escapes; invalid UTF-8 bytes as \x.
std::string GoQuote(std::string_view s);
// GoQuote, appended to `out`.
void AppendGoQuote(std::string& out, std::string_view s);
// Go's %#q: back-quoted when the text allows it, else GoQuote.
std::string GoBackquote(std::string_view s);

class FormatArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, String, Custom };

  FormatArg(bool b) : kind_(Kind::Bool), b_(b) {}
  FormatArg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)), type_("int32") {}
  FormatArg(signed char v) : kind_(Kind::Int), i_(v), type_("int8") {}
  FormatArg(short v) : kind_(Kind::Int), i_(v), type_("int16") {}
  FormatArg(int v) : kind_(Kind::Int), i_(v), type_("int") {}
  FormatArg(long v) : kind_(Kind::Int), i_(v), type_("int64") {}
  FormatArg(long long v) : kind_(Kind::Int), i_(v), type_("int64") {}
  FormatArg(unsigned char v) : kind_(Kind::Uint), u_(v), type_("uint8") {}
  FormatArg(unsigned short v) : kind_(Kind::Uint), u_(v), type_("uint16") {}
  FormatArg(unsigned int v) : kind_(Kind::Uint), u_(v), type_("uint32") {}
  FormatArg(unsigned long v) : kind_(Kind::Uint), u_(v), type_("uint64") {}
  FormatArg(unsigned long long v) : kind_(Kind::Uint), u_(v), type_("uint64") {}
  FormatArg(float v) : kind_(Kind::Float), f_(v), type_("float32") {}
  FormatArg(double v) : kind_(Kind::Float), f_(v), type_("float64") {}
  FormatArg(const char* s) : kind_(Kind::String), s_(s ? s : "") {}
  FormatArg(std::string_view s) : kind_(Kind::String), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::String), s_(s) {}
  FormatArg(const Error& e) : kind_(Kind::String), s_(e.text), type_("*errors.errorString") {}

  // Anything else: FormatValue via ADL, a String() member, or a vector/map of formattable values.
  template <typename T, typename = std::enable_if_t<!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view>>>
  FormatArg(const T& v) : kind_(Kind::Custom), type_("struct") {
    custom_ = [&v](const FormatSpec& verbSpec) { return FormatCustom(v, verbSpec); };
  }

  Kind kind() const { return kind_; }
  std::string Render(const FormatSpec& verbSpec) const;
  // Appends the argument when the verb prints it as it is (%s, %v, %d, %t without flags, width
  // or precision), so the most common verbs build no text of their own; false otherwise.
  bool AppendPlain(std::string& out, const FormatSpec& verbSpec) const;
  std::string TypeName() const;

 private:
  template <typename T>
  static std::string FormatCustom(const T& v, const FormatSpec& verbSpec);

  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const char* type_ = "string";
  std::function<std::string(const FormatSpec&)> custom_;
};

// Renders one argument as with a given verb; FormatValue implementations use it for fields.
inline std::string FormatOne(const FormatArg& a, const FormatSpec& verbSpec) { return a.Render(verbSpec); }

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n);

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(fmt, list, sizeof...(A));
  }
}

// Shorthand for building an Error from a Go-style format.
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Error(Format(fmt, args...));
}

namespace detail {
template <typename T, typename = void>
struct HasFormatValue : std::false_type {};
template <typename T>
struct HasFormatValue<T, std::void_t<decltype(FormatValue(std::declval<const T&>(), std::declval<const FormatSpec&>()))>>
    : std::true_type {};
template <typename T, typename = void>
struct HasString : std::false_type {};
template <typename T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string FormatArg::FormatCustom(const T& v, const FormatSpec& verbSpec) {
  if constexpr (detail::HasFormatValue<T>::value) {
    return FormatValue(v, verbSpec);
  } else if constexpr (std::is_enum_v<T>) {
    return FormatArg(static_cast<long long>(v)).Render(verbSpec);
  } else if constexpr (detail::HasString<T>::value) {
    return FormatArg(v.String()).Render(verbSpec);
  } else if constexpr (detail::IsVector<T>::value) {
    // Go prints slices as [a b c].
    std::string out = "[";
    FormatSpec inner = verbSpec;
    inner.width = -1;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += verbSpec.sharp ? ", " : " ";
      out += FormatArg(v[i]).Render(inner);
    }
    return out + "]";
  } else if constexpr (detail::IsMap<T>::value) {
    std::string out = "map[";
    FormatSpec inner = verbSpec;
    inner.width = -1;
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += " ";
      first = false;
      out += FormatArg(k).Render(inner) + ":" + FormatArg(val).Render(inner);
    }
    return out + "]";
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? FormatArg(*v).Render(verbSpec) : std::string("<nil>");
  } else {
    static_assert(detail::HasFormatValue<T>::value, "type has no FormatValue(const T&, const FormatSpec&) or String()");
    return {};
  }
}

}  // namespace tidemark::util
