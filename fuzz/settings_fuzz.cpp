// The settings file in the user's folder (settings.json), read at every start of the agent and
// written back by the panel. Hand edits and half-written files are expected: a JSON error or an
// OptionsError is the answer (nlohmann reports a number too large for a double, "1e999", as
// out_of_range rather than parse_error, so the library's common base is the one caught). Whatever
// is accepted must also survive being saved and read again, or the next start would refuse a file
// the program wrote itself.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "develop/options.hpp"
#include "harness.hpp"

using namespace trevane::develop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DevelopOptions options;
  try {
    options = from_dict(nlohmann::json::parse(data, data + size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const OptionsError&) {
    return 0;
  }
  // settings_text resolves a LUT path on disk; the path's own round trip is checked as text.
  DevelopOptions saved = options;
  saved.lut_path.reset();
  if (from_dict(nlohmann::json::parse(settings_text(saved))) != saved) __builtin_trap();
  if (from_dict(to_dict(options)) != options) __builtin_trap();
  return 0;
}
