/*
 * Replaces unusable start-up values in place and prints one line for each replacement.
 */
#include "config/corrections.h"

#include <limits>
#include <ostream>

namespace tidemark::config {

void CorrectLogLevel(std::string& level, std::ostream& out) {
  std::string upper = level;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  for (const char* known : {"INFO", "DEBUG", "ERROR", "TRACE", "WARNING", "CRITICAL"}) {
    // The original spelling is kept: "debug" passes and stays "debug".
    if (upper == known) return;
  }
  level = "INFO";
  out << "\"LogLevel\" not corrent, set INFO default.\n" << std::flush;
}

void CorrectMaxCpus(int64_t& maxCpus, std::ostream& out) {
  // Zero and negative counts are replaced too; 1 becomes 8, while 2 stays.
  if (maxCpus >= 2) return;
  maxCpus = 8;
  out << "\"MaxCpus\" must granter than 1, set 8 default.\n" << std::flush;
}

}  // namespace tidemark::config
