/*
 * Converts value texts to integers and booleans. For an integer, ScanFully trims the text, lets
 * VerbFor choose how the base is found, has ScanNumberToken collect sign, prefix and digits in a
 * ValueScan, and hands that token to ParseUnsignedText for the arithmetic. Only then does it look
 * for leftover text, so when both are wrong the number's own error is the one reported. Booleans
 * take none of these steps and are compared as lower-cased words.
 */
#include "config/value_parse.h"

#include <optional>

#include "config/scanner.h"
#include "config/unicode_class.h"
#include "util/format.h"

namespace tidemark::config {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    int w = 1;
    char32_t r = DecodeRune(s.substr(i), w);
    // Width 1 tells a bad byte from a real U+FFFD in the input, which takes three bytes and goes
    // through the other branch. A bad byte grows to three bytes, so the result can be longer than
    // the input.
    if (r == 0xFFFD && w == 1) {
      out += "\xEF\xBF\xBD";  // invalid bytes become the replacement character
    } else {
      out += EncodeRune(ToLowerRune(r));
    }
    i += static_cast<size_t>(w);
  }
  return out;
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    int w = 1;
    char32_t r = DecodeRune(s, w);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  // Trailing: step back over one rune at a time.
  while (!s.empty()) {
    // Backs up over continuation bytes to the lead byte, looking at four bytes at most. U+3000 is
    // E3 80 80, so start moves to E3 and the decoded width 3 matches the distance to the end. On a
    // mismatch the tail is not one whole rune and trimming stops.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    int w = 1;
    char32_t r = DecodeRune(s.substr(start), w);
    if (static_cast<size_t>(w) != s.size() - start || !IsUnicodeSpace(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Error raised while scanning; `eof` marks running out of input, which is how the
// scan of the trailing text ends normally.
struct ScanFail {
  std::string text;
  bool eof = false;
};

// The state of one scan over a value: reads runes, unreads one, collects accepted text.
class ValueScan {
 public:
  explicit ValueScan(std::string_view s) : s_(s) {}

  static constexpr char32_t kEnd = 0xFFFFFFFFu;

  char32_t get() {
    if (pos_ >= s_.size()) return kEnd;
    int w = 1;
    char32_t r = DecodeRune(s_.substr(pos_), w);
    last_ = pos_;
    pos_ += static_cast<size_t>(w);
    return r;
  }
  // Goes back one rune, and only right after a get() that returned one. At the end get() leaves
  // last_ alone, so calling this would bring back the rune before; callers test for kEnd first.
  void unread() { pos_ = last_; }
  // The peek itself moves last_, so a later unread() no longer undoes the get() that came before
  // it.
  bool peekIn(std::string_view set) {
    char32_t r = get();
    if (r == kEnd) return false;
    unread();
    return r < 0x80 && set.find(static_cast<char>(r)) != std::string_view::npos;
  }
  // Appends the next rune to the token when it is in `set`.
  bool accept(std::string_view set) {
    char32_t r = get();
    if (r == kEnd) return false;
    if (r < 0x80 && set.find(static_cast<char>(r)) != std::string_view::npos) {
      buf_ += static_cast<char>(r);
      return true;
    }
    unread();
    return false;
  }
  // Skips blanks; a line feed is not a blank here.
  std::optional<ScanFail> skipSpace() {
    for (;;) {
      char32_t r = get();
      if (r == kEnd) return std::nullopt;
      // Goes round again so that the line feed of a CR LF pair is reported like a bare one. A lone
      // CR is skipped as a space.
      if (r == '\r' && peekIn("\n")) continue;
      if (r == '\n') return ScanFail{"unexpected newline"};
      if (!IsUnicodeSpace(r)) {
        unread();
        return std::nullopt;
      }
    }
  }
  bool atEnd() {
    char32_t r = get();
    if (r == kEnd) return true;
    unread();
    return false;
  }
  std::string& buf() { return buf_; }
  std::string rest() const { return std::string(s_.substr(pos_)); }
  void clearBuf() { buf_.clear(); }
  // The next run of non-blank runes.
  std::string token() {
    std::string out;
    for (;;) {
      size_t before = pos_;
      char32_t r = get();
      if (r == kEnd) break;
      if (IsUnicodeSpace(r)) {
        unread();
        break;
      }
      out.append(s_.substr(before, pos_ - before));
    }
    return out;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  size_t last_ = 0;
  std::string buf_;
};

constexpr std::string_view kBinary = "01";
constexpr std::string_view kOctal = "01234567";
constexpr std::string_view kDecimal = "0123456789";
constexpr std::string_view kHex = "0123456789aAbBcCdDeEfF";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// An underscore must follow a digit or the base prefix and must be followed by a digit. saw holds
// the kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
// underscore, '!' for others. 0x_1F passes; _1, 1__2 and 12_ do not.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

// Unsigned conversion with base 0 meaning "by prefix"; on overflow returns the maximum.
NumErr ParseUnsignedText(std::string_view s, int base, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::Syntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Three characters are required so that a digit can follow the prefix. A bare "0x" falls to
      // base 8, where 'x' counts as 33 and gives a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" alone nothing is left, the digit loop does not run and the result is 0.
        s.remove_prefix(1);
      }
    }
  }
  const uint64_t maxVal = ~uint64_t{0};
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, whose tenfold is just above the maximum of 18446744073709551615.
  const uint64_t cutoff = maxVal / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= static_cast<unsigned>(base)) return NumErr::Syntax;
    if (n >= cutoff) {
      out = maxVal;
      return NumErr::Range;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The product fits but adding the digit can still wrap: 18446744073709551610 + 6 gives 0,
    // which is less than n.
    if (n1 < n) {
      out = maxVal;
      return NumErr::Range;
    }
    n = n1;
  }
  // Checks the text with its prefix, because an underscore directly after the prefix is allowed.
  if (underscores && !UnderscoreOK(s0)) return NumErr::Syntax;
  out = n;
  return NumErr::None;
}

std::string NumErrorText(std::string_view fn, std::string_view num, NumErr e) {
  return util::Format("strconv.%s: parsing %s: %s", fn, util::GoQuote(num),
                      e == NumErr::Range ? "value out of range" : "invalid syntax");
}

// Reads the number itself: sign (signed only), prefix for verb 'v', digits.
std::optional<ScanFail> ScanNumberToken(ValueScan& sc, char verb, bool isSigned, int& base) {
  if (auto f = sc.skipSpace()) return f;
  if (sc.atEnd()) return ScanFail{"EOF", true};
  base = 10;
  std::string_view digits = kDecimal;
  if (verb == 'o') {
    base = 8;
    digits = kOctal;
  } else if (verb == 'x') {
    base = 16;
    digits = kHex;
  }
  bool haveDigits = false;
  // digits is only a view, so the sets with an underscore need storage of their own. They are used
  // for verb 'v' alone, where base 0 makes ParseUnsignedText check where the underscores stand.
  static const std::string kDec_ = std::string(kDecimal) + "_";
  static const std::string kBin_ = std::string(kBinary) + "_";
  static const std::string kOct_ = std::string(kOctal) + "_";
  static const std::string kHex_ = std::string(kHex) + "_";
  if (isSigned) sc.accept("+-");
  if (verb == 'v') {
    base = 0;
    if (!sc.peekIn("0")) {
      digits = kDec_;
    } else {
      sc.accept("0");
      // The zero is already a complete number, so "0" must not fail below for want of further
      // digits.
      haveDigits = true;
      if (sc.peekIn("bB")) {
        sc.accept("bB");
        digits = kBin_;
      } else if (sc.peekIn("oO")) {
        sc.accept("oO");
        digits = kOct_;
      } else if (sc.peekIn("xX")) {
        sc.accept("xX");
        digits = kHex_;
      } else {
        digits = kOct_;
      }
    }
  }
  if (!haveDigits) {
    if (sc.atEnd()) return ScanFail{"EOF", true};
    if (!sc.accept(digits)) return ScanFail{"expected integer"};
  }
  // Stops at the first character outside the set without judging it. "08" read in octal leaves "8"
  // for the caller to report, and "0x" passes here but is refused by ParseUnsignedText.
  while (sc.accept(digits)) {
  }
  return std::nullopt;
}

// Chooses 'v' where the prefix should decide the base, otherwise a verb with a fixed base. "010"
// is 10 with kIntDec | kIntHex but 8 with kIntDec | kIntOct. In the latter mode "0x10" is read as
// decimal 0 and then fails on the extra "x10".
char VerbFor(std::string_view val, unsigned mode, bool& ambiguous) {
  ambiguous = false;
  const bool p0x = HasPrefix(val, "0x") || HasPrefix(val, "-0x");
  const bool p0 = HasPrefix(val, "0") || HasPrefix(val, "-0");
  switch (mode) {
    case kIntDec: return 'd';
    case kIntDec | kIntHex: return p0x ? 'v' : 'd';
    case kIntDec | kIntOct: return (p0 && !p0x) ? 'v' : 'd';
    case kIntHex: return p0x ? 'v' : 'x';
    case kIntOct: return 'o';
    case kIntHex | kIntOct:
      // Without a leading zero "10" could mean 16 or 8, so the value is refused rather than
      // guessed.
      if (p0) return 'v';
      ambiguous = true;
      return 0;
    default: return 'v';
  }
}

// Scans the number and then any trailing text, as reading "%<verb>%s" from the value would.
template <typename T>
Result<T> ScanFully(std::string_view raw, unsigned mode, int bits, std::string_view typeName, bool isSigned) {
  const std::string_view val = TrimSpace(raw);
  bool ambiguous = false;
  const char verb = VerbFor(val, mode, ambiguous);
  if (ambiguous) return Error("ambiguous integer value; must include '0' prefix");
  auto fail = [&](const std::string& why) {
    return Error(util::Format("failed to parse %q as %v: %v", val, typeName, why));
  };
  ValueScan sc(val);
  int base = 10;
  if (auto f = ScanNumberToken(sc, verb, isSigned, base)) return fail(f->text);
  const std::string tok = sc.buf();
  T value{};
  if (isSigned) {
    std::string_view s = tok;
    bool neg = false;
    if (!s.empty() && s[0] == '+') {
      s.remove_prefix(1);
    } else if (!s.empty() && s[0] == '-') {
      neg = true;
      s.remove_prefix(1);
    }
    uint64_t un = 0;
    NumErr e = ParseUnsignedText(s, base, un);
    if (tok.empty()) e = NumErr::Syntax;
    // A range error is not returned here: ParseUnsignedText has then set un to the maximum, which
    // fails one of the two limit checks below for either sign.
    if (e == NumErr::Syntax) return fail(NumErrorText("ParseInt", tok, e));
    // The magnitude 2^63 is valid only with a minus sign, hence >= for positive and > for negative
    // numbers.
    const uint64_t cutoff = uint64_t{1} << 63;
    if (!neg && un >= cutoff) return fail(NumErrorText("ParseInt", tok, NumErr::Range));
    if (neg && un > cutoff) return fail(NumErrorText("ParseInt", tok, NumErr::Range));
    // Negating as unsigned avoids signed overflow for the lowest value, whose magnitude has no
    // positive int64_t.
    const int64_t v = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
    if (bits < 64) {
      // For 8 bits the limits are -128 and 127, so "200" is refused. The shifts need bits to be at
      // least 1.
      const int64_t lo = -(int64_t{1} << (bits - 1));
      const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
      if (v < lo || v > hi) return fail("integer overflow on token " + tok);
    }
    value = static_cast<T>(v);
  } else {
    uint64_t un = 0;
    NumErr e = ParseUnsignedText(tok, base, un);
    if (e != NumErr::None) return fail(NumErrorText("ParseUint", tok, e));
    // Any bit above the width means overflow: with 8 bits, 256 >> 8 is 1. The test for 64 comes
    // first because shifting by the full width is undefined.
    if (bits < 64 && (un >> bits) != 0) return fail("unsigned integer overflow on token " + tok);
    value = static_cast<T>(un);
  }
  // Anything after the number (past blanks) is extra; a line feed there is an error of its own.
  sc.clearBuf();
  // Blanks at the end were trimmed, so whatever is found now is surplus. "10k" reports "k", "10
  // 20" reports "20", and a line feed between two numbers gives "unexpected newline".
  if (auto f = sc.skipSpace()) return fail(f->text);
  if (sc.atEnd()) return value;
  const std::string extra = sc.token();
  return Error(util::Format("failed to parse %q as %v: extra characters %q", val, typeName, extra));
}

}  // namespace

// The result is 64 bits wide whatever bits says; bits only sets the accepted range, and typeName
// appears only in error texts.
Result<int64_t> ParseSignedValue(std::string_view val, unsigned mode, int bits, std::string_view typeName) {
  return ScanFully<int64_t>(val, mode, bits, typeName, true);
}

Result<uint64_t> ParseUnsignedValue(std::string_view val, unsigned mode, int bits, std::string_view typeName) {
  return ScanFully<uint64_t>(val, mode, bits, typeName, false);
}

Result<bool> ParseBoolValue(std::string_view val) {
  // The text is not trimmed, so " yes" is an error, as is an empty value. The message shows the
  // lower-cased form.
  const std::string l = LowerText(val);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0") return false;
  return Error(util::Format("failed to parse %s %#q", "bool", l));
}

}  // namespace tidemark::config
