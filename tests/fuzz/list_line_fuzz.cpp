// Feeds arbitrary bytes to the object-list line parsing: the input is a slice file whose
// lines are cut at line feeds the way the generator reads them, split into fields and
// decoded (names as query components, the size as a decimal, URLs of HTTP lists to their
// path). Every line decodes to a task or to nothing, and a line written from the fields it
// decoded to (names escaped again) decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/list_file.h"
#include "agent/url_path.h"
#include "dispatch/task.h"
#include "util/query_escape.h"

namespace {

using namespace tidemark;

void Check(bool cond) {
  if (!cond) std::abort();
}

bool HasSpace(std::string_view s) {
  return s.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

void OneLine(std::string_view line) {
  std::vector<std::string> fields = agent::SplitListLine(line);
  Check(!fields.empty());
  agent::ListLine l = agent::DecodeListLine(fields);
  Check(l.ok == (fields.size() >= 3));
  if (!l.ok) return;
  Check(l.storageClass == fields[1]);
  Check(l.dstName == (dispatch::FindDstObjectNameForHttp(fields).empty() ? l.srcName
                                                                          : dispatch::FindDstObjectNameForHttp(fields)));
  (void)agent::ParseURLPath(l.srcName);

  // The line as the lister would write it from what was decoded.
  if (!l.srcNameDecoded || HasSpace(l.storageClass) || l.storageClass.empty()) return;
  std::string again = util::QueryEscape(l.srcName) + " " + l.storageClass + " " + std::to_string(l.size);
  if (fields.size() == 4 && l.dstName != l.srcName) again += " " + util::QueryEscape(l.dstName);
  again += "\n";
  agent::ListLine back = agent::DecodeListLine(agent::SplitListLine(again));
  Check(back.ok && back.srcNameDecoded);
  Check(back.srcName == l.srcName && back.storageClass == l.storageClass && back.size == l.size &&
        back.dstName == l.dstName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Text after the last line feed is not a line, as in the slice reader.
  size_t start = 0;
  for (size_t nl = in.find('\n'); nl != std::string_view::npos; nl = in.find('\n', start)) {
    OneLine(in.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  // Escaping and unescaping are inverse for every byte string.
  auto back = dispatch::QueryUnescape(util::QueryEscape(in));
  Check(back.ok() && *back == in);
  return 0;
}
