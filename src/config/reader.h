#pragma once
// The configuration file reader: git-config style text bound onto a record described by a
// Schema (sections of named, typed variables). Unknown sections and variables are errors,
// names match without regard to case with "-" standing for "_", and reading stops at the first
// problem, with the file, line and column in the message. Values are stored as they are read,
// so after an error the target holds every assignment before the failing one.
// It parses untrusted text: any byte sequence gives a result or an error, never a crash.
// Thread safety: reentrant; a Schema's targets must not be touched by others during a read.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/atomic_value.h"
#include "config/value_parse.h"
#include "util/result.h"

namespace tidemark::config {

// Where an assignment's value goes. A list of strings collects every assignment.
using VariableTarget =
    std::variant<std::string*, bool*, int8_t*, int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*, uint32_t*,
                 uint64_t*, AtomicInt64*, std::vector<std::string>*>;

struct VariableBinding {
  std::string name;  // field name, e.g. "MaxCpus"
  VariableTarget target;
  unsigned intMode = kIntDec | kIntHex;
};

struct SectionBinding {
  std::string name;  // e.g. "Agent"
  std::vector<VariableBinding> variables;
};

using Schema = std::vector<SectionBinding>;

// Reads `src` as a file named `filename` (used in positions) into the schema's targets.
Status ReadStringInto(const Schema& schema, std::string_view src, const std::string& filename);

// Reads the whole file at `path`; open and read errors are returned with the path in the text.
Status ReadFileInto(const Schema& schema, const std::string& path);

// Name matching of sections and variables: "-" stands for "_", letter case is ignored.
bool NameMatches(std::string_view name, std::string_view fieldName);

}  // namespace tidemark::config
