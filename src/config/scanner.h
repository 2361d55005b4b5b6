#pragma once
// The lexical scanner of the configuration file syntax: git-config style sections, names,
// "=" and value strings. It never stops on bad input: scan errors are collected in order
// and scanning goes on to the next token, so the caller decides when to give up.
// Thread safety: a Scanner is used by one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"

namespace tidemark::config {

enum class Token { Illegal, Eof, Comment, Ident, String, Assign, LBrack, RBrack, Eol };

// A place in the input. Line and column are 1-based, the column counted in bytes.
// Thread safety: plain value.
struct Position {
  std::string filename;
  int offset = 0;
  int line = 0;  // 0: no line known
  int column = 0;
  // "file:line:column", "line:column" without a file, the file (or "-") without a line.
  std::string String() const;
};

// Thread safety: plain value.
struct ScanError {
  Position pos;
  std::string msg;
  std::string String() const;
};

// Scan errors in the order they were found. Thread safety: plain value.
struct ScanErrorList {
  std::vector<ScanError> errors;
  bool empty() const { return errors.empty(); }
  // The first error's text, with " (and N more errors)" when there are others.
  std::string String() const;
};

class Scanner {
 public:
  // `src` must outlive the scanner.
  Scanner(std::string_view src, std::string filename);

  // Scans the next token: its start offset, kind and literal text (identifier, raw value
  // string or quoted string including its quotes, comment, or the illegal character).
  void Scan(int& pos, Token& tok, std::string& lit);

  const ScanErrorList& errors() const { return errors_; }
  Position PositionFor(int offset) const;

 private:
  void next();
  void error(int offset, std::string msg);
  void skipWhitespace();
  std::string scanIdentifier();
  std::string scanComment();
  std::string scanString();
  std::string scanValString();
  void scanEscape(bool inValue);

  std::string_view src_;
  std::string filename_;
  std::vector<int> lineStarts_;
  char32_t ch_ = 0;  // current character; kEof at the end
  int offset_ = 0;   // offset of ch_
  int rdOffset_ = 0; // offset after ch_
  bool nextVal_ = false;
  ScanErrorList errors_;
};

// Go-style unquoting of a value or subsection literal already accepted by the scanner:
// quotes removed, \" \\ \n \t inside quotes, backslash-newline outside quotes dropped.
std::string UnquoteValue(std::string_view lit);

using util::DecodeRune;
using util::EncodeRune;
using util::kRuneError;
// "U+0041 'A'" (printable) or "U+0000" (not printable).
std::string FormatRuneSharpU(char32_t r);

}  // namespace tidemark::config
