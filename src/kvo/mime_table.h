#pragma once
// File extension (with its dot, lower case) to media type, for the default Content-Type of a PUT.
// Thread safety: built once under the static-initialisation guard, then only read.
#include <string>
#include <unordered_map>

namespace tidemark::kvo::vex {

const std::unordered_map<std::string, std::string>& DefaultMimeMap();
// The type for the object name's text from its last "." on (case-sensitive);
// "application/octet-stream" when there is no dot or no entry.
std::string DefaultContentType(const std::string& objectName);

}  // namespace tidemark::kvo::vex
