#pragma once
// The command line: single-dash flags -h, -c DIR and -v, parsed the way Go's flag package
// does (also "--name", "-name=value"; parsing stops at the first non-flag or "--").
// Thread safety: pure functions.
#include <iosfwd>
#include <string>
#include <vector>

namespace tidemark::app {

struct Flags {
  bool help = false;
  std::string confDir = "../conf";
  bool version = false;
};

enum class FlagOutcome {
  kOk,       // flags parsed
  kHelp,     // "-help" asked for the usage text: it was printed, exit 0
  kInvalid,  // an error line and the usage were printed, exit 2
};

// Parses `args` (without the program name). Errors and usage go to `err`.
FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& progName, Flags& out, std::ostream& err);

// The flag list, alphabetical, as -h prints it.
std::string FlagDefaults();
// "Usage of PROG:\n" followed by the flag list.
std::string UsageText(const std::string& progName);

}  // namespace tidemark::app
