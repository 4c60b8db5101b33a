// A small argument reader shared by the look tools: options with a value ("--out X" or
// "--out=X"), -h/--help, "--" before positionals that start with a dash. What the tools accept
// is theirs to check; this only splits.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trevane::looks {

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool help = false;
};

// A command line the tool cannot use; `message` is the French text after "erreur : ".
struct UsageError {
  std::string message;
};

Arguments split_arguments(const std::vector<std::string>& args,
                          const std::vector<std::string>& value_options);

}  // namespace trevane::looks
