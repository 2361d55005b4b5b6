/*
 * Copies a source object's user metadata into the upload arguments when the CopyUserMeta setting
 * is on. Each name is lower-cased before it is tested, and an entry that fails either test is
 * dropped while the loop goes on.
 */
#include "sources/user_meta.h"

#include <cctype>
#include <cstring>

#include "log/log.h"
#include "sources/data_source.h"

namespace tidemark::sources {

bool ValidMetaName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    // The range test must come before strchr, which also matches the terminating NUL: a zero byte
    // in the name would otherwise pass.
    if (c < 0x21 || c > 0x7e || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

bool ValidMetaValue(const std::string& value) {
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c <= 0x7e)) continue;
    return false;
  }
  // Leading or trailing blanks would not survive the trip.
  return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

void CarryUserMeta(const std::map<std::string, std::string>& meta, kvo::vex::PutObjectArgs& args,
                   const std::string& objectName, uint32_t logID) {
  if (!CurrentSourceSettings().CopyUserMeta) return;
  for (const auto& [k, v] : meta) {
    std::string name = k;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ValidMetaName(name) || !ValidMetaValue(v)) {
      log::WorkerLogger().Warn("[logid:%d] user metadata %q of object %s is not valid header text, not copied", logID,
                               k, objectName);
      continue;
    }
    // Keys differing only in case share one entry: "Foo" sorts before "foo", so the value of "foo"
    // stays.
    args.UserMeta[name] = v;
  }
}

}  // namespace tidemark::sources
