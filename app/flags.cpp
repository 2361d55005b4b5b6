/*
 * Walks the arguments once from left to right, strips one or two dashes, splits off an "=value"
 * and stores the result in Flags. The first error ends the walk through the `fail` lambda; flags
 * read before it stay set in `out`.
 */
#include "flags.h"

#include <ostream>
#include <string_view>

#include "util/format.h"

namespace tidemark::app {
namespace {

// Other spellings, such as "yes" or "tRuE", return false and leave `out` unchanged.
bool ParseGoBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string FlagDefaults() {
  return "  -c string\n"
         "    \troot path of config file (default \"../conf\")\n"
         "  -h\tto show help\n"
         "  -v\tto show version of agent\n";
}

std::string UsageText(const std::string& progName) { return "Usage of " + progName + ":\n" + FlagDefaults(); }

FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& progName, Flags& out, std::ostream& err) {
  auto fail = [&](const std::string& line) {
    err << line << "\n" << UsageText(progName) << std::flush;
    return FlagOutcome::kInvalid;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" also counts as a non-flag, being shorter than two characters.
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument ends the flags
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "c=a=b" gives the name "c" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    // These flags take a value only after "=". In "-v false" the version flag is set and parsing
    // stops at "false".
    if (name == "h" || name == "v") {
      bool b = true;
      if (hasValue && !ParseGoBool(value, b)) {
        return fail(util::Format("invalid boolean value %q for -%s: parse error", value, name));
      }
      (name == "h" ? out.help : out.version) = b;
    } else if (name == "c") {
      // The next argument is taken even if it starts with a dash, so "-c -v" sets the directory to
      // "-v".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -c");
      out.confDir = value;
    } else if (name == "help") {
      err << UsageText(progName) << std::flush;
      return FlagOutcome::kHelp;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return FlagOutcome::kOk;
}

}  // namespace tidemark::app
