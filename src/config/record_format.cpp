/*
 * Builds the printed text of a record: Strings and Secret render a value in the style held in
 * spec_ as soon as they are called and append it to fields_, and Done joins the items in call
 * order.
 */
#include "config/record_format.h"

namespace tidemark::config {

// Only the sharp style quotes the elements. In the other styles the lists {"a b"} and {"a", "b"}
// both print as [a b].
RecordPrinter& RecordPrinter::Strings(std::string_view name, const std::vector<std::string>& v) {
  std::string out;
  if (spec_.sharp) {
    out = "[]string{";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += util::GoQuote(v[i]);
    }
    out += "}";
  } else {
    out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += " ";
      out += v[i];
    }
    out += "]";
  }
  fields_.push_back({std::string(name), std::move(out)});
  return *this;
}

RecordPrinter& RecordPrinter::Secret(std::string_view name, const std::string& v) {
  // An unset credential stays empty instead of being masked, so the output still tells whether one
  // is set.
  const std::string shown = v.empty() ? std::string() : std::string(kMasked);
  fields_.push_back({std::string(name), spec_.sharp ? util::GoQuote(shown) : shown});
  return *this;
}

std::string RecordPrinter::Done() const {
  std::string out = spec_.sharp ? type_ + "{" : "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += spec_.sharp ? ", " : " ";
    if (spec_.sharp || spec_.plus) out += fields_[i].name + ":";
    out += fields_[i].text;
  }
  return out + "}";
}

}  // namespace tidemark::config
