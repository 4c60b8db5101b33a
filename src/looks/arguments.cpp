/*
 * Sorts a command line, in one pass from left to right, into positionals, options with their
 * values and a help flag, refusing any option the caller did not list.
 */
#include "looks/arguments.hpp"

#include <algorithm>

namespace trevane::looks {

Arguments split_arguments(const std::vector<std::string>& args,
                          const std::vector<std::string>& value_options) {
  Arguments a;
  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positional || arg == "-" || arg.empty() || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      a.help = true;
      continue;
    }
    const auto eq = arg.find('=');
    // Without an equals sign, eq is npos and the whole argument is the name.
    const std::string name = arg.substr(0, eq);
    if (std::find(value_options.begin(), value_options.end(), name) == value_options.end())
      throw UsageError{"argument non reconnu : " + arg};
    if (eq != std::string::npos) {
      a.options[name] = arg.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) throw UsageError{"l'option " + name + " attend une valeur"};
      // The next argument is taken as it stands, even with a dash: "--out -h" stores "-h". A
      // repeated option keeps its last value.
      a.options[name] = args[++i];
    }
  }
  return a;
}

}  // namespace trevane::looks
