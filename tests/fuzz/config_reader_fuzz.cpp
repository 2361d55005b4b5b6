// Feeds arbitrary bytes to the configuration reader: it must return a result or an error for
// every input, without crashing, hanging or reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/configure.h"
#include "config/configure_schema.h"
#include "config/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tidemark::config::Configure cfg;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  tidemark::Status st = tidemark::config::ReadStringInto(tidemark::config::ConfigureSchema(cfg), src, "fuzz.conf");
  if (!st.ok() && st.error().text.empty()) __builtin_trap();  // every failure explains itself
  return 0;
}
