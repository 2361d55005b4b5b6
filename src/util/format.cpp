/*
 * Expands Go-style format strings into text. FormatArgs copies literal runs, parses each verb into
 * a FormatSpec and takes the next argument, which first tries AppendPlain and, if that declines,
 * goes through Render. Render chooses by the argument's kind between the integer, float, string
 * and custom paths, which end in Pad for the width. A format string that does not match its
 * arguments raises no error: the mismatch is written into the output as a "%!" marker, as Go does.
 */
#include "util/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/utf8.h"

namespace tidemark::util {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte does not start one.
size_t Utf8SeqLen(std::string_view s, size_t i, uint32_t* cp) {
  // A U+FFFD really present in the text is three bytes wide, so only the width of 1 tells a
  // decoding failure from it. On a return of 0, cp is left unset, and callers must test the length
  // before reading it.
  int width = 1;
  const char32_t r = DecodeRune(s.substr(i), width);
  if (r == kRuneError && width == 1) return 0;
  *cp = r;
  return static_cast<size_t>(width);
}

void AppendHexByte(std::string& out, unsigned char c) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

std::string Pad(std::string s, const FormatSpec& verbSpec, bool numeric) {
  // A width of -1 means none was given. Text already as long as the width is returned whole, never
  // cut.
  if (verbSpec.width < 0 || static_cast<int>(s.size()) >= verbSpec.width) return s;
  size_t fill = verbSpec.width - s.size();
  // Tested before the zero flag, so minus wins: "%-05d" of 42 gives "42" and three spaces.
  if (verbSpec.minus) return s + std::string(fill, ' ');
  if (verbSpec.zero && numeric) {
    // Zeros go behind a leading sign: "-7" at width 5 becomes "-0007", not "000-7".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

std::string FormatInteger(bool negative, uint64_t mag, const FormatSpec& verbSpec) {
  int base = 10;
  bool upper = false;
  switch (verbSpec.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Large enough for the longest case, 64 binary digits.
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof(buf), mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is a minimum number of digits: "%.5d" of 42 gives "00042".
  if (verbSpec.precision >= 0 && static_cast<int>(digits.size()) < verbSpec.precision)
    digits.insert(0, std::string(verbSpec.precision - digits.size(), '0'));
  // An explicit precision of 0 prints the value zero as no digits at all, as in C and Go.
  if (verbSpec.precision == 0 && mag == 0) digits.clear();
  std::string prefix;
  if (verbSpec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // No second zero is added when the precision has already put one in front.
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  std::string sign = negative ? "-" : verbSpec.plus ? "+" : verbSpec.space ? " " : "";
  // An explicit precision turns zero padding off, so "%08.3d" of 5 gives five spaces and "005".
  return Pad(sign + prefix + digits, verbSpec, verbSpec.precision < 0);
}

// Go's %v / %g with the shortest representation that round-trips.
std::string GoShortestFloat(double v, char verb, const FormatSpec& verbSpec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back as the same
  // double. 1234.5 becomes "1.2345e+03", which is taken apart below into the digits "12345" and
  // the exponent 3, then laid out again in Go's form.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddddde[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  // Go's shortest %g/%v switches to an exponent below 1e-4 and from 1e+06 (eprec 6).
  const int eprec = 6;
  std::string out;
  // 100000 has exponent 5 and stays "100000"; 1000000 has exponent 6 and becomes "1e+06".
  if (exp < -4 || exp >= eprec) {
    out = digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof(eb), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point.
    out = "0." + std::string(-exp - 1, '0') + digs;
  } else {
    // With no digits left for a fraction, zeros fill up to the units place: 1200 arrives as "12"
    // with exponent 3 and gets two. Otherwise the point goes after exp + 1 digits, as in "1234.5".
    if (static_cast<int>(digs.size()) <= exp + 1) {
      out = digs + std::string(exp + 1 - digs.size(), '0');
    } else {
      out = digs.substr(0, exp + 1) + "." + digs.substr(exp + 1);
    }
  }
  if (neg) out = "-" + out;
  else if (verbSpec.plus) out = "+" + out;
  return out;
}

std::string FormatFloat(double v, const FormatSpec& verbSpec) {
  std::string body;
  char verb = verbSpec.verb;
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && verbSpec.precision < 0)) {
    body = GoShortestFloat(v, verb, verbSpec);
  } else {
    if (std::isnan(v)) {
      body = "NaN";
    } else if (std::isinf(v)) {
      body = v > 0 ? "+Inf" : "-Inf";
    } else {
      char fmtbuf[16];
      // Other verbs fall back to 'f', since a conversion such as %d would make snprintf read the
      // double as an int.
      char conv = (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') ? verb : 'f';
      // Builds the real format in a first pass, for example "%+.*e"; the precision is then passed
      // as an argument.
      std::snprintf(fmtbuf, sizeof(fmtbuf), "%%%s.*%c", verbSpec.plus ? "+" : "", conv);
      int prec = verbSpec.precision >= 0 ? verbSpec.precision : 6;
      // The largest double has 309 digits before the point under %f; 400 leaves room for them, the
      // sign and the point, and the precision is added on top.
      std::vector<char> out(400 + std::max(prec, 0));
      std::snprintf(out.data(), out.size(), fmtbuf, prec, v);
      body = out.data();
    }
  }
  return Pad(body, verbSpec, true);
}

std::string FormatString(std::string_view s, const FormatSpec& verbSpec) {
  std::string_view v = s;
  std::string owned;
  if (verbSpec.precision >= 0 && (verbSpec.verb == 's' || verbSpec.verb == 'v')) {
    // Precision counts runes, not bytes.
    size_t i = 0;
    int runes = 0;
    while (i < v.size() && runes < verbSpec.precision) {
      uint32_t cp;
      size_t n = Utf8SeqLen(v, i, &cp);
      // An invalid byte counts as one rune of one byte. As i moves by whole sequences, the cut
      // never falls inside a valid one.
      i += n ? n : 1;
      ++runes;
    }
    v = v.substr(0, i);
  }
  switch (verbSpec.verb) {
    case 'q':
      owned = verbSpec.sharp ? GoBackquote(v) : GoQuote(v);
      break;
    case 'x':
    case 'X': {
      const char* hex = verbSpec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      for (size_t i = 0; i < v.size(); ++i) {
        // The space flag separates the bytes: "% x" of "abc" gives "61 62 63".
        if (verbSpec.space && i) owned += ' ';
        unsigned char c = v[i];
        owned += hex[c >> 4];
        owned += hex[c & 15];
      }
      break;
    }
    case 'v':
      owned = verbSpec.sharp ? GoQuote(v) : std::string(v);
      break;
    default:
      owned = std::string(v);
  }
  // Passed as not numeric, so a zero flag still pads text with spaces.
  return Pad(owned, verbSpec, false);
}

// Go's escape of one rune inside a quoted literal delimited by `quote`: the short escapes and
// \xHH for the other control characters. Returns false for a rune that stands for itself.
bool AppendEscaped(std::string& out, uint32_t cp, char quote) {
  switch (cp) {
    case '\a': out += "\\a"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\v': out += "\\v"; return true;
    case '\\': out += "\\\\"; return true;
    default: break;
  }
  // Only the delimiter in use is escaped: a double quote inside a rune literal stands for itself.
  if (cp == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return true;
  }
  // Comes after the short escapes, so a newline is already handled as \n; what remains fits in one
  // byte.
  if (cp < 0x20 || cp == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(cp));
    return true;
  }
  return false;
}

std::string RuneLiteral(uint32_t cp) {
  // Surrogates and values beyond Unicode have no UTF-8 form and are shown as the replacement
  // character.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string out = "'";
  if (!AppendEscaped(out, cp, '\'')) out += EncodeRune(cp);
  return out + "'";
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendGoQuote(out, s);
  return out;
}

void AppendGoQuote(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = Utf8SeqLen(s, i, &cp);
    // The bad byte is shown as \xHH and decoding resumes at the very next byte, so valid text
    // after it is kept.
    if (n == 0) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    // The runes AppendEscaped handles are all one byte long in UTF-8, so longer sequences are
    // copied without asking it.
    if (n > 1 || !AppendEscaped(out, cp, '"')) out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

std::string GoBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = Utf8SeqLen(s, i, &cp);
    // A raw literal has no escapes, so one such rune sends the whole text to GoQuote; tab is the
    // only control character let through. The length is tested first because cp is unset when it
    // is 0.
    if (n == 0 || cp == '`' || cp == 0xFEFF || (cp < 0x20 && cp != '\t') || cp == 0x7F) return GoQuote(s);
    i += n;
  }
  return "`" + std::string(s) + "`";
}

std::string FormatArg::TypeName() const {
  switch (kind_) {
    case Kind::Bool: return "bool";
    case Kind::String: return type_;
    default: return type_;
  }
}

std::string FormatArg::Render(const FormatSpec& verbSpec) const {
  switch (kind_) {
    case Kind::Bool:
      return Pad(b_ ? "true" : "false", verbSpec, false);
    case Kind::Int:
    case Kind::Uint: {
      bool neg = kind_ == Kind::Int && i_ < 0;
      // The magnitude is formed by unsigned subtraction, because negating the smallest int64
      // directly would overflow; this way it yields 2^63.
      uint64_t mag = kind_ == Kind::Int ? (neg ? uint64_t(0) - static_cast<uint64_t>(i_) : static_cast<uint64_t>(i_)) : u_;
      switch (verbSpec.verb) {
        case 'c': return Pad(EncodeRune(static_cast<uint32_t>(mag)), verbSpec, false);
        case 'q': return Pad(RuneLiteral(static_cast<uint32_t>(mag)), verbSpec, false);
        case 'U': {
          char b[32];
          std::snprintf(b, sizeof(b), "U+%04llX", static_cast<unsigned long long>(mag));
          std::string out = b;
          // The character itself is added only when it is no control character and lies within
          // Unicode: "%#U" of 65 gives "U+0041 'A'".
          if (verbSpec.sharp && mag <= 0x10FFFF && mag >= 0x20 && mag != 0x7F) out += " '" + EncodeRune(static_cast<uint32_t>(mag)) + "'";
          return Pad(out, verbSpec, false);
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          return FormatFloat(neg ? -static_cast<double>(mag) : static_cast<double>(mag), verbSpec);
        case 'v':
          // Go shows unsigned values in hex under %#v. The sharp flag is kept in the copy, so 10
          // prints as "0xa".
          if (verbSpec.sharp && kind_ == Kind::Uint) {
            FormatSpec hex = verbSpec;
            hex.verb = 'x';
            return FormatInteger(false, mag, hex);
          }
          [[fallthrough]];
        default: {
          FormatSpec dec = verbSpec;
          // A verb with no integer form, such as %s, prints plain decimal.
          if (dec.verb != 'x' && dec.verb != 'X' && dec.verb != 'o' && dec.verb != 'b') dec.verb = 'd';
          if (verbSpec.verb == 'v') dec.sharp = false;
          return FormatInteger(neg, mag, dec);
        }
      }
    }
    case Kind::Float:
      return FormatFloat(f_, verbSpec);
    case Kind::String:
      return FormatString(s_, verbSpec);
    case Kind::Custom: {
      // The callable built by FormatArg's template constructor holds a reference to the caller's
      // value, so it must run while that value lives. It sees the full spec; only width and minus
      // are applied afterwards, which changes nothing if it has already padded to the width.
      std::string body = custom_(verbSpec);
      FormatSpec padOnly;
      padOnly.width = verbSpec.width;
      padOnly.minus = verbSpec.minus;
      return Pad(body, padOnly, false);
    }
  }
  return {};
}

bool FormatArg::AppendPlain(std::string& out, const FormatSpec& verbSpec) const {
  // Every false return comes before anything is appended, so the caller can go on to Render with
  // out unchanged.
  if (verbSpec.plus || verbSpec.minus || verbSpec.sharp || verbSpec.zero || verbSpec.space || verbSpec.width >= 0 ||
      verbSpec.precision >= 0) {
    return false;
  }
  const char verb = verbSpec.verb;
  switch (kind_) {
    case Kind::String:
      if (verb != 's' && verb != 'v') return false;
      out.append(s_);
      return true;
    case Kind::Int:
    case Kind::Uint: {
      if (verb != 'd' && verb != 'v') return false;
      // Both 64-bit extremes need 20 characters, the minus sign included.
      char digits[24];
      auto end = kind_ == Kind::Int ? std::to_chars(digits, digits + sizeof digits, i_).ptr
                                    : std::to_chars(digits, digits + sizeof digits, u_).ptr;
      out.append(digits, end);
      return true;
    }
    case Kind::Bool:
      if (verb != 't' && verb != 'v') return false;
      out += b_ ? "true" : "false";
      return true;
    case Kind::Custom:
      // Any verb is accepted here, since without a width Render would add nothing to the
      // callable's text.
      out += custom_(verbSpec);
      return true;
    case Kind::Float:
      return false;
  }
  return false;
}

std::string FormatArgs(std::string_view fmt, const FormatArg* args, size_t n) {
  std::string out;
  // Record texts make many lines several hundred bytes long: one reservation for most of them.
  out.reserve(std::max<size_t>(256, fmt.size() + 32 * n));
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec verbSpec;
    // Flags may come in any order. A '0' at this point is a flag, so "%05d" means zero padding at
    // width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+') verbSpec.plus = true;
      else if (f == '-') verbSpec.minus = true;
      else if (f == '#') verbSpec.sharp = true;
      else if (f == '0') verbSpec.zero = true;
      else if (f == ' ') verbSpec.space = true;
      else break;
    }
    auto readNum = [&](int* dst) {
      int v = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = v * 10 + (fmt[i] - '0');
        // The cap keeps the next multiplication within int and bounds the padding a format string
        // can ask for.
        if (v > 100000) v = 100000;
        ++i;
        any = true;
      }
      if (any) *dst = v;
      return any;
    };
    readNum(&verbSpec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" behaves as "%.0f".
      if (!readNum(&verbSpec.precision)) verbSpec.precision = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    verbSpec.verb = fmt[i++];
    // "%%" is handled before the argument check and uses up no argument.
    if (verbSpec.verb == '%') {
      out += '%';
      continue;
    }
    // Formatting goes on after a missing argument, so each further verb gets its own marker, such
    // as "%!d(MISSING)".
    if (argi >= n) {
      out += "%!";
      out += verbSpec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[argi++];
    if (!arg.AppendPlain(out, verbSpec)) out += arg.Render(verbSpec);
  }
  // Unused arguments are listed with type and value: the format "x" with the int 5 gives
  // "x%!(EXTRA int=5)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      FormatSpec v;
      out += args[k].TypeName() + "=" + args[k].Render(v);
    }
    out += ")";
  }
  return out;
}

}  // namespace tidemark::util
