#pragma once
// Header and query-parameter maps of a service request. Header names keep the case they were
// first stored in (and are sent in it) but are looked up and replaced without regard to case,
// so "Content-Type" and "content-type" never both go out.
// Thread safety: plain values.
#include <map>
#include <string>
#include <string_view>

namespace tidemark::kvo {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
using ParamMap = std::map<std::string, std::string>;

std::string ToLower(std::string_view s);
// "x-kvo-request-id" -> "X-Kvo-Request-Id": each dash-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace tidemark::kvo
