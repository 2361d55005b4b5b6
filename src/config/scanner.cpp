/*
 * Turns configuration text into tokens, one for each Scan call, with a single decoded character of
 * lookahead. The scan methods cut their literals out of src_ between two values of offset_, which
 * next() moves forward. An '=' sets nextVal_, and the following Scan then reads one raw value
 * instead of splitting the text into tokens. Errors are appended to errors_ with a position worked
 * out from lineStarts_. Literals keep their quotes and escapes, and UnquoteValue turns them into
 * the final text.
 */
#include "config/scanner.h"

#include <cstdio>
#include <utility>

#include "config/unicode_class.h"
#include "util/format.h"

namespace tidemark::config {
namespace {

constexpr char32_t kEof = 0xFFFFFFFFu;

bool IsLetter(char32_t ch) {
  if (ch == kEof) return false;
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= 0x80 && IsLetterRune(ch));
}

bool IsDigit(char32_t ch) {
  if (ch == kEof) return false;
  return (ch >= '0' && ch <= '9') || (ch >= 0x80 && IsDigitRune(ch));
}

// A line feed is left out because it is a token of its own. A carriage return counts as blank, so
// CR LF ends a line just as LF does.
bool IsWhiteSpace(char32_t ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

}  // namespace

std::string FormatRuneSharpU(char32_t r) {
  char b[32];
  std::snprintf(b, sizeof(b), "U+%04X", static_cast<unsigned>(r));
  std::string out = b;
  if (IsPrintRune(r)) out += " '" + EncodeRune(r) + "'";
  return out;
}

std::string Position::String() const {
  std::string s = filename;
  if (line > 0) {
    if (!s.empty()) s += ":";
    s += std::to_string(line) + ":" + std::to_string(column);
  }
  if (s.empty()) s = "-";
  return s;
}

std::string ScanError::String() const {
  if (!pos.filename.empty() || pos.line > 0) return pos.String() + ": " + msg;
  return msg;
}

std::string ScanErrorList::String() const {
  if (errors.empty()) return "no errors";
  if (errors.size() == 1) return errors[0].String();
  return util::Format("%s (and %d more errors)", errors[0].String(), static_cast<long long>(errors.size() - 1));
}

Scanner::Scanner(std::string_view src, std::string filename) : src_(src), filename_(std::move(filename)) {
  // A line starts after every line feed that is not the last byte of the input.
  lineStarts_.push_back(0);
  for (size_t i = 0; i < src_.size(); ++i) {
    if (src_[i] == '\n' && i + 1 < src_.size()) lineStarts_.push_back(static_cast<int>(i + 1));
  }
  // Loads the first character, which Scan expects to find in ch_. This has to follow the building
  // of lineStarts_, since a bad first byte is reported at once and PositionFor needs the table.
  next();
}

Position Scanner::PositionFor(int offset) const {
  Position p;
  p.filename = filename_;
  p.offset = offset;
  // Last line start at or before offset.
  size_t lo = 0, hi = lineStarts_.size();
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (lineStarts_[mid] <= offset) lo = mid; else hi = mid;
  }
  p.line = static_cast<int>(lo) + 1;
  p.column = offset - lineStarts_[lo] + 1;
  return p;
}

void Scanner::error(int offset, std::string msg) { errors_.errors.push_back(ScanError{PositionFor(offset), std::move(msg)}); }

void Scanner::next() {
  if (static_cast<size_t>(rdOffset_) < src_.size()) {
    offset_ = rdOffset_;
    char32_t r = static_cast<unsigned char>(src_[rdOffset_]);
    int w = 1;
    if (r == 0) {
      error(offset_, "illegal character NUL");
    } else if (r >= 0x80) {
      r = DecodeRune(src_.substr(rdOffset_), w);
      if (r == kRuneError && w == 1) error(offset_, "illegal UTF-8 encoding");
    }
    rdOffset_ += w;
    ch_ = r;
  } else {
    // At the end offset_ equals the input size, so a literal that runs to the end is cut
    // correctly. Further calls change nothing.
    offset_ = static_cast<int>(src_.size());
    ch_ = kEof;
  }
}

void Scanner::skipWhitespace() {
  while (IsWhiteSpace(ch_)) next();
}

// Scan calls this only when ch_ is a letter, so digits and '-' can follow but not begin a name. An
// underscore ends it.
std::string Scanner::scanIdentifier() {
  const int offs = offset_;
  while (IsLetter(ch_) || IsDigit(ch_) || ch_ == '-') next();
  return std::string(src_.substr(offs, offset_ - offs));
}

std::string Scanner::scanComment() {
  const int offs = offset_ - 1;  // the '#' or ';' already consumed
  while (ch_ != '\n' && ch_ != kEof) next();
  return std::string(src_.substr(offs, offset_ - offs));
}

// Entered with ch_ on the character after the backslash. Consuming it here keeps an escaped quote
// from being taken by the caller as the closing one. \n and \t are accepted only in values, not in
// the strings read by scanString.
void Scanner::scanEscape(bool inValue) {
  const int offs = offset_;
  const char32_t ch = ch_;
  next();  // always make progress
  switch (ch) {
    case '\\':
    case '"':
      return;
    case 'n':
    case 't':
      if (inValue) return;
      break;
    default:
      break;
  }
  error(offs, "unknown escape sequence");
}

std::string Scanner::scanString() {
  const int offs = offset_ - 1;  // the opening quote already consumed
  while (ch_ != '"') {
    const char32_t ch = ch_;
    next();
    if (ch == '\n' || ch == kEof) {
      error(offs, "string not terminated");
      break;
    }
    if (ch == '\\') scanEscape(false);
  }
  next();
  return std::string(src_.substr(offs, offset_ - offs));
}

std::string Scanner::scanValString() {
  const int offs = offset_;
  bool hasCR = false;
  // Offset just past the last character worth keeping. Blanks outside quotes do not move it, so
  // inner blanks stay and trailing ones are cut: from a "b ; c" d  ; note the literal is a "b ; c"
  // d.
  int end = offs;
  bool inQuote = false;
  while (inQuote || (ch_ != kEof && ch_ != '\n' && ch_ != ';' && ch_ != '#')) {
    const char32_t ch = ch_;
    next();
    bool stop = false;
    if (inQuote && ch == '\\') {
      scanEscape(true);
    } else if (!inQuote && ch == '\\') {
      // Lets a continuation work in files with CR LF line ends, where the backslash is followed by
      // CR and not directly by the line feed.
      if (ch_ == '\r') {
        hasCR = true;
        next();
      }
      if (ch_ != '\n') {
        error(offs, "unquoted '\\' must be followed by new line");
        break;
      }
      next();
    } else if (ch == '"') {
      inQuote = !inQuote;
    } else if (ch == '\r') {
      hasCR = true;
    } else if (ch == kEof || (inQuote && ch == '\n')) {
      error(offs, "string not terminated");
      stop = true;
    }
    if (stop) break;
    if (inQuote || !IsWhiteSpace(ch)) end = offset_;
  }
  std::string lit(src_.substr(offs, end - offs));
  // Carriage returns are dropped everywhere in the literal, also inside quotes. UnquoteValue needs
  // this, as it recognises a continuation only when the line feed comes right after the backslash.
  if (hasCR) {
    std::string stripped;
    stripped.reserve(lit.size());
    for (char c : lit) {
      if (c != '\r') stripped += c;
    }
    lit.swap(stripped);
  }
  return lit;
}

void Scanner::Scan(int& pos, Token& tok, std::string& lit) {
  lit.clear();
  for (;;) {
    skipWhitespace();
    pos = offset_;
    // Tested before any token is recognised, because a value may begin with a letter, a quote or a
    // bracket. With nothing after '=', the literal is an empty String token and the line feed is
    // left for the next call.
    if (nextVal_) {
      lit = scanValString();
      tok = Token::String;
      nextVal_ = false;
      return;
    }
    if (IsLetter(ch_)) {
      lit = scanIdentifier();
      tok = Token::Ident;
      return;
    }
    const char32_t ch = ch_;
    next();  // always make progress
    switch (ch) {
      case kEof:
        tok = Token::Eof;
        return;
      case '\n':
        tok = Token::Eol;
        return;
      case '"':
        tok = Token::String;
        lit = scanString();
        return;
      case '[':
        tok = Token::LBrack;
        return;
      case ']':
        tok = Token::RBrack;
        return;
      case ';':
      case '#':
        scanComment();  // comments never reach the parser
        continue;
      case '=':
        tok = Token::Assign;
        nextVal_ = true;
        return;
      default:
        error(pos, "illegal character " + FormatRuneSharpU(ch));
        tok = Token::Illegal;
        lit = EncodeRune(ch);
        return;
    }
  }
}

// Working byte by byte is enough, since a quote or backslash byte never occurs inside a multi-byte
// UTF-8 sequence. The text "a\tb" c becomes a, tab, b, blank, c.
std::string UnquoteValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  bool esc = false;
  for (char c : s) {
    if (esc) {
      esc = false;
      switch (c) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\n': break;  // line continuation outside quotes
        default:
          // The scanner rejects every other escape; keep the text rather than lose it.
          out += '\\';
          out += c;
          break;
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      esc = true;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tidemark::config
