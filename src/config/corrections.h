#pragma once
// Corrections the agent and worker records share when they are checked at start-up: each
// replaces an unusable value with its default and tells the user on `out`.
// Thread safety: pure functions over their arguments.
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tidemark::config {

// An unknown level name (any letter case accepted) becomes "INFO".
void CorrectLogLevel(std::string& level, std::ostream& out);

// Fewer than two CPUs becomes 8.
void CorrectMaxCpus(int64_t& maxCpus, std::ostream& out);

}  // namespace tidemark::config
