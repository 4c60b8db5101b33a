// The two look tools' command lines, as functions from arguments to an exit status so tests can
// run them whole: 0 done, 1 the work failed (message on `err`), 2 the command line was wrong.
// French help and messages; `out` gets what the user asked for.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace trevane::looks {

// trevane-xmp-lut PRESET.xmp [--out FILE]
int xmp_lut_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// trevane-hald create [--out IMAGE.png] | to-cube IMAGE [--out FILE.cube] [--title TITLE]
int make_hald_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace trevane::looks
