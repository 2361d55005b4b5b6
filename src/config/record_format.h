#pragma once
// Printing of configuration records in the Go styles the log lines use:
//   %v  {a b c}    %+v  {A:a B:b C:c}    %#v  config.T{A:"a", B:b, C:c}
// Credential fields are added with Secret(), which prints a mask whenever the value is set.
// Thread safety: a RecordPrinter is a local value.
#include <string>
#include <string_view>
#include <vector>

#include "util/format.h"

namespace tidemark::config {

class RecordPrinter {
 public:
  RecordPrinter(std::string_view typeName, const util::FormatSpec& verbSpec) : type_(typeName), spec_(verbSpec) {}

  template <typename T>
  RecordPrinter& Field(std::string_view name, const T& v) {
    util::FormatSpec inner;
    inner.verb = 'v';
    inner.sharp = spec_.sharp;
    const util::FormatArg arg(v);
    // %+v names the fields of nested records but puts no sign on numbers.
    inner.plus = spec_.plus && arg.kind() == util::FormatArg::Kind::Custom;
    fields_.push_back({std::string(name), util::FormatOne(arg, inner)});
    return *this;
  }
  RecordPrinter& Strings(std::string_view name, const std::vector<std::string>& v);
  RecordPrinter& Secret(std::string_view name, const std::string& v);
  std::string Done() const;

 private:
  struct Item {
    std::string name;
    std::string text;
  };
  std::string type_;
  util::FormatSpec spec_;
  std::vector<Item> fields_;
};

// What a credential prints as when it is set.
inline constexpr const char* kMasked = "******";

}  // namespace tidemark::config
