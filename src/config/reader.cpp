/*
 * Reads configuration text token by token and stores each assignment in the field its schema
 * names. ReadFileInto loads the whole file and hands it to ReadStringInto, which tracks the
 * current section and passes each key to Bind; Bind finds the target and Assign converts the
 * value. The first error ends the read, but assignments made before it stay in the record, so a
 * caller that needs all or nothing must read into a separate record.
 */
#include "config/reader.h"

#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "config/dir_check.h"
#include "config/scanner.h"
#include "config/unicode_class.h"
#include "util/format.h"

namespace tidemark::config {
namespace {

// The cast narrows to one byte, which is why NameMatches tests a rune for r < 0x80 before passing
// it here.
char AsciiLower(char32_t r) { return (r >= 'A' && r <= 'Z') ? static_cast<char>(r + 32) : static_cast<char>(r); }

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, AtomicInt64>) return "int64";
  else return "?";
}

const Error kBlankUnsupported("blank value not supported for type");

// Stores one assignment into its target.
Status Assign(const VariableBinding& var, bool blank, const std::string& value) {
  // The pointer type held by the binding selects one branch at compile time. Bools and numbers are
  // parsed into a separate result first, so a value that fails to parse leaves the field
  // unchanged.
  return std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        // Each assignment adds one entry in file order, and a bare key drops those gathered so
        // far: values a and b, a bare key, then c leave only c.
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (blank) {
            target->clear();
          } else {
            target->push_back(value);
          }
          return Ok();
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Blank means that no '=' followed the name, which differs from an empty value.
          if (blank) return kBlankUnsupported;
          *target = value;
          return Ok();
        } else if constexpr (std::is_same_v<T, bool>) {
          // A bare key switches the flag on. This branch has to come before the integer ones,
          // because bool is not a signed type and would be parsed as an unsigned number.
          if (blank) {
            *target = true;
            return Ok();
          }
          auto b = ParseBoolValue(value);
          if (!b.ok()) return b.error();
          *target = *b;
          return Ok();
        } else if constexpr (std::is_same_v<T, AtomicInt64>) {
          if (blank) return kBlankUnsupported;
          auto v = ParseSignedValue(value, var.intMode, 64, TypeName<T>());
          if (!v.ok()) return v.error();
          target->store(*v);
          return Ok();
        } else if constexpr (std::is_signed_v<T>) {
          if (blank) return kBlankUnsupported;
          // The width follows the field, 32 for int32_t, because the cast below would silently cut
          // a larger number.
          auto v = ParseSignedValue(value, var.intMode, static_cast<int>(sizeof(T) * 8), TypeName<T>());
          if (!v.ok()) return v.error();
          *target = static_cast<T>(*v);
          return Ok();
        } else {
          if (blank) return kBlankUnsupported;
          auto v = ParseUnsignedValue(value, var.intMode, static_cast<int>(sizeof(T) * 8), TypeName<T>());
          if (!v.ok()) return v.error();
          *target = static_cast<T>(*v);
          return Ok();
        }
      },
      var.target);
}

Status Bind(const Schema& schema, const std::string& sect, const std::string& sub, const std::string& name, bool blank,
            const std::string& value) {
  const SectionBinding* section = nullptr;
  // The first match wins, so a later section whose name differs only in letter case could not be
  // reached. The same holds for the keys below.
  for (const auto& s : schema) {
    if (NameMatches(sect, s.name)) {
      section = &s;
      break;
    }
  }
  if (section == nullptr) return util::Errorf("invalid section: section %q", sect);
  // Every section of a record is a single record: subsections have nowhere to go.
  if (!sub.empty()) return util::Errorf("invalid subsection: section %q subsection %q", sect, sub);
  const VariableBinding* var = nullptr;
  for (const auto& v : section->variables) {
    if (NameMatches(name, v.name)) {
      var = &v;
      break;
    }
  }
  if (var == nullptr) return util::Errorf("invalid variable: section %q subsection %q variable %q", sect, sub, name);
  return Assign(*var, blank, value);
}

}  // namespace

bool NameMatches(std::string_view name, std::string_view fieldName) {
  // A name starting with a letter that has no case gets an "X" in front, as exported field
  // names must start upper-case; such a name never matches an ASCII field name.
  std::u32string runes;
  size_t i = 0;
  while (i < name.size()) {
    int w = 1;
    // DecodeRune reports through w how many bytes the rune took, which moves i to the next one.
    runes.push_back(DecodeRune(name.substr(i), w));
    i += static_cast<size_t>(w);
  }
  if (!runes.empty() && IsLetterRune(runes[0]) && !IsUpperRune(runes[0]) && !IsLowerRune(runes[0])) {
    runes.insert(runes.begin(), U'X');
  }
  for (auto& r : runes) {
    // Only the file's spelling is changed: "a-b" and "a_b" both match a field named A_B, and
    // neither matches AB.
    if (r == '-') r = '_';
  }
  // Case-insensitive comparison by simple case folding; the fields are ASCII, and the only
  // non-ASCII runes folding onto ASCII letters are the Kelvin sign and the long s.
  size_t j = 0;
  for (char32_t r : runes) {
    // A name longer than the field stops here, as "Hosts" does against "Host" when j reaches 4. A
    // shorter one fails at the final length test.
    if (j >= fieldName.size()) return false;
    const char f = AsciiLower(static_cast<unsigned char>(fieldName[j]));
    char32_t folded = r;
    if (r == 0x212A) folded = 'k';
    else if (r == 0x017F) folded = 's';
    else if (r < 0x80) folded = static_cast<unsigned char>(AsciiLower(r));
    else return false;
    if (static_cast<char>(folded) != f) return false;
    ++j;
  }
  return j == fieldName.size();
}

// Works with one token of lookahead: tok is already scanned when a case starts, and the case
// leaves it on the first token it did not use. A new case must do the same, or the loop would skip
// a token or never advance.
Status ReadStringInto(const Schema& schema, std::string_view src, const std::string& filename) {
  Scanner s(src, filename);
  std::string sect, sub;
  int pos = 0;
  Token tok = Token::Eof;
  std::string lit;
  s.Scan(pos, tok, lit);
  // pos is captured by reference, so a message points at the token scanned last.
  auto errfn = [&](std::string_view msg) { return Error(util::Format("%s: %s", s.PositionFor(pos).String(), msg)); };
  auto scanErrors = [&]() { return Error(s.errors().String()); };
  for (;;) {
    // The scanner collects its errors instead of returning them, so they are looked at before the
    // token is acted on.
    if (!s.errors().empty()) return scanErrors();
    switch (tok) {
      case Token::Eof:
        return Ok();
      case Token::Eol:
      case Token::Comment:
        s.Scan(pos, tok, lit);
        break;
      case Token::LBrack: {
        s.Scan(pos, tok, lit);
        if (!s.errors().empty()) return scanErrors();
        if (tok != Token::Ident) return errfn("expected section name");
        // Copied because the next Scan overwrites lit.
        std::string newSect = lit, newSub;
        s.Scan(pos, tok, lit);
        if (!s.errors().empty()) return scanErrors();
        if (tok == Token::String) {
          newSub = UnquoteValue(lit);
          // An empty sub stands for a header without a subsection, so an explicitly empty one
          // cannot be told apart later and is refused.
          if (newSub.empty()) return errfn("empty subsection name");
          s.Scan(pos, tok, lit);
          if (!s.errors().empty()) return scanErrors();
          if (tok != Token::RBrack) return errfn("expected right bracket");
        } else if (tok != Token::RBrack) {
          return errfn("expected subsection name or right bracket");
        }
        s.Scan(pos, tok, lit);
        if (tok != Token::Eol && tok != Token::Eof && tok != Token::Comment) {
          return errfn("expected EOL, EOF, or comment");
        }
        // The section changes only once its header is complete, and sub is replaced too, so
        // nothing carries over from the previous header. Bind checks the names at the first key,
        // so an unknown section without keys passes.
        sect = std::move(newSect);
        sub = std::move(newSub);
        break;
      }
      case Token::Ident: {
        if (sect.empty()) return errfn("expected section header");
        const std::string name = lit;
        s.Scan(pos, tok, lit);
        if (!s.errors().empty()) return scanErrors();
        // The token that ended the key stays in tok for the next round of the loop.
        const bool blank = tok == Token::Eof || tok == Token::Eol || tok == Token::Comment;
        std::string value;
        if (!blank) {
          if (tok != Token::Assign) return errfn("expected '='");
          s.Scan(pos, tok, lit);
          if (!s.errors().empty()) return scanErrors();
          if (tok != Token::String) return errfn("expected value");
          value = UnquoteValue(lit);
          s.Scan(pos, tok, lit);
          if (!s.errors().empty()) return scanErrors();
          if (tok != Token::Eol && tok != Token::Eof && tok != Token::Comment) {
            return errfn("expected EOL, EOF, or comment");
          }
        }
        // "MaxCpus = 4" arrives as Ident, Assign, String and a line end, and is bound with blank
        // false and value "4". Errors from here are returned as they are, without a file position.
        Status st = Bind(schema, sect, sub, name, blank, value);
        if (!st.ok()) return st;
        break;
      }
      default:
        if (sect.empty()) return errfn("expected section header");
        return errfn("expected section header or variable declaration");
    }
  }
}

Status ReadFileInto(const Schema& schema, const std::string& path) {
  auto sysErr = [&](const char* op, int err) { return Error(OsErrorText(op, path, err)); };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return sysErr("open", errno);
  std::string src;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    src.append(buf, n);
    // A short count means end of file or a failure, which ferror tells apart. A file of exactly
    // 65536 bytes fills the first read and ends on a second one that returns 0.
    if (n < sizeof(buf)) {
      if (std::ferror(f)) {
        // Saved before fclose, which may change errno.
        int err = errno;
        std::fclose(f);
        return sysErr("read", err);
      }
      break;
    }
  }
  std::fclose(f);
  // The path is passed on as the file name for error positions.
  return ReadStringInto(schema, src, path);
}

}  // namespace tidemark::config
