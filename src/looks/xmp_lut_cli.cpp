// trevane-xmp-lut: bakes one preset to a .cube beside it (or where --out says) and lists the
// settings that could not be baked.
#include <charconv>
#include <filesystem>

#include "looks/arguments.hpp"
#include "looks/command_lines.hpp"
#include "looks/xmp_lut.hpp"

namespace trevane::looks {

namespace {

// Turns an argument list into one bake: the arguments are split and checked, the output path is
// settled, bake_cube does the work, and the preset it returns supplies the name and the leftover
// settings to report. Results and help go to `out`, errors to `err`. The exit status is 2 for a
// usage error, 1 for a failed bake and 0 for success or help.
constexpr const char* USAGE = "usage: trevane-xmp-lut [-h] [--out OUT] xmp\n";

constexpr const char* HELP =
    "\n"
    "Cuit un preset Lightroom (.xmp) en LUT 3D .cube (64 niveaux par couleur) pour le look\n"
    "d'export : courbes de tonalité, vibrance et saturation, TSL des huit teintes, virage\n"
    "partiel et étalonnage couleur. Le profil du preset n'est pas repris : le look se pose sur\n"
    "notre propre rendu. Les réglages qui dépendent du contenu de l'image (clarté, texture,\n"
    "netteté, correction du voile, vignetage, grain, réduction du bruit, retouches locales) ne\n"
    "peuvent pas vivre dans une LUT : la clarté, la texture, la netteté et le voile sont\n"
    "affichés pour que tu les reportes sur nos curseurs.\n"
    "\n"
    "arguments positionnels :\n"
    "  xmp                   preset Lightroom (.xmp)\n"
    "\n"
    "options:\n"
    "  -h, --help            affiche cette aide et sort\n"
    "  --out OUT             fichier .cube à écrire (défaut : le preset avec l'extension .cube)\n";

// Shortest decimal text that reads back as the same double, with an explicit plus on positive
// values: 12.0 gives "+12", -7.5 gives "-7.5".
std::string number_text(double v) {
  char buf[64];
  char* p = buf;
  if (v > 0) *p++ = '+';
  const auto r = std::to_chars(p, buf + sizeof buf, v);
  // to_chars writes no terminating null, so the end of the text comes from r.ptr.
  return std::string(buf, r.ptr);
}

}  // namespace

int xmp_lut_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a;
  try {
    a = split_arguments(args, {"--out"});
    // Help skips the count checks, so -h works without a preset path.
    if (!a.help) {
      if (a.positional.empty()) throw UsageError{"les arguments suivants sont requis : xmp"};
      if (a.positional.size() > 1) throw UsageError{"argument non reconnu : " + a.positional[1]};
    }
  } catch (const UsageError& e) {
    err << USAGE << "trevane-xmp-lut: erreur : " << e.message << "\n";
    return 2;
  }
  if (a.help) {
    out << USAGE << HELP;
    return 0;
  }
  const std::filesystem::path xmp = a.positional[0];
  const auto given = a.options.find("--out");
  // replace_extension edits its path in place, hence the temporary copy: dir/look.xmp gives
  // dir/look.cube and `xmp` stays intact.
  const std::filesystem::path cube = given != a.options.end()
                                         ? std::filesystem::path(given->second)
                                         : std::filesystem::path(xmp).replace_extension(".cube");
  try {
    const Preset p = bake_cube(xmp, cube);
    out << "LUT écrite : " << cube.string() << "  (preset « " << p.name << " »)\n";
    const auto spatial = spatial_suggestions(p);
    if (!spatial.empty()) {
      out << "Réglages spatiaux NON cuits (à mapper sur nos curseurs) :\n";
      for (const auto& s : spatial) out << "  " << s.name << " : " << number_text(s.value) << "\n";
    }
    return 0;
  } catch (const PresetError& e) {
    err << "Preset illisible : " << e.what() << "\n";
  } catch (const std::exception& e) {
    err << e.what() << "\n";
  }
  // Reached only from the two handlers above, since success returns inside the try.
  return 1;
}

}  // namespace trevane::looks
