// trevane-hald: the two steps of capturing a Lightroom look through an image, as sub-commands.
#include <filesystem>

#include "looks/arguments.hpp"
#include "looks/command_lines.hpp"
#include "looks/make_hald.hpp"

namespace trevane::looks {

namespace {

// Each usage text ends with its own newline, since it is streamed directly before a help body or
// an error line.
constexpr const char* USAGE = "usage: trevane-hald [-h] {create,to-cube} ...\n";
constexpr const char* CREATE_USAGE = "usage: trevane-hald create [-h] [--out OUT]\n";
constexpr const char* TO_CUBE_USAGE =
    "usage: trevane-hald to-cube [-h] [--out OUT] [--title TITLE] image\n";

// The leading newline leaves a blank line between the usage and this body.
constexpr const char* HELP =
    "\n"
    "Capture un look Lightroom en LUT .cube à travers une image :\n"
    "  1. « trevane-hald create » écrit le HALD identité, une image de 512×512 pixels qui\n"
    "     contient toutes les couleurs d'une grille de 64 niveaux ;\n"
    "  2. importe-le dans Lightroom et applique uniquement des réglages globaux de couleur et\n"
    "     de tonalité (exposition, contraste, courbes, TSL, calibration, virage partiel,\n"
    "     saturation). Pas de clarté, de texture, de correction du voile, de netteté, de\n"
    "     vignetage, de grain ni de retouche locale : ils dépendent du contenu de l'image et\n"
    "     ne peuvent pas vivre dans une LUT ;\n"
    "  3. exporte-le en PNG à 100 %, sans redimensionner, netteté de sortie désactivée, en sRGB ;\n"
    "  4. « trevane-hald to-cube IMAGE.png » le convertit en .cube.\n"
    "\n"
    "arguments positionnels :\n"
    "  {create,to-cube}\n"
    "    create              génère le HALD identité à traiter dans Lightroom\n"
    "    to-cube             convertit le HALD traité par Lightroom en .cube\n"
    "\n"
    "options:\n"
    "  -h, --help            affiche cette aide et sort\n";

// The default file name quoted here repeats the literal handed to option_or in make_hald_main, so
// the two must change together.
constexpr const char* CREATE_HELP =
    "\n"
    "génère le HALD identité à traiter dans Lightroom\n"
    "\n"
    "options:\n"
    "  -h, --help            affiche cette aide et sort\n"
    "  --out OUT             image PNG à écrire (défaut : hald_identity.png)\n";

constexpr const char* TO_CUBE_HELP =
    "\n"
    "convertit le HALD traité par Lightroom en .cube\n"
    "\n"
    "arguments positionnels :\n"
    "  image                 PNG exporté de Lightroom\n"
    "\n"
    "options:\n"
    "  -h, --help            affiche cette aide et sort\n"
    "  --out OUT             fichier .cube à écrire (défaut : ma_patte.cube)\n"
    "  --title TITLE         titre de la LUT (défaut : Patte Lightroom)\n";

// Falls back only when the option is absent: one stored with an empty value is returned empty.
std::string option_or(const Arguments& a, const std::string& name, const std::string& fallback) {
  const auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

}  // namespace

// Expects the arguments without the program name. Returns 0 on success or help, 1 when the work
// itself fails and 2 on a usage error.
int make_hald_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string command = args.empty() ? "" : args[0];
  // Chosen before parsing so that the usage error handler can print the matching text; an absent
  // or unknown command gets the general one.
  const char* usage = command == "create"    ? CREATE_USAGE
                      : command == "to-cube" ? TO_CUBE_USAGE
                                             : USAGE;
  // Declared outside the try block because the help and execution steps below still read it.
  Arguments a;
  try {
    if (command == "-h" || command == "--help") {
      out << USAGE << HELP;
      return 0;
    }
    if (command.empty()) throw UsageError{"les arguments suivants sont requis : {create,to-cube}"};
    if (command != "create" && command != "to-cube")
      throw UsageError{"argument {create,to-cube} : choix invalide : « " + command +
                       " » (choisis parmi create, to-cube)"};
    // Skipping one element is valid here: an empty argument list gives an empty command, which has
    // already thrown.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "create") {
      a = split_arguments(rest, {"--out"});
      // A help request lifts the checks on positional arguments, here and for to-cube.
      if (!a.help && !a.positional.empty())
        throw UsageError{"argument non reconnu : " + a.positional[0]};
    } else {
      a = split_arguments(rest, {"--out", "--title"});
      if (!a.help && a.positional.empty())
        throw UsageError{"les arguments suivants sont requis : image"};
      // Exactly one image is accepted; with two, index 1 is the first surplus one and is the one
      // named.
      if (!a.help && a.positional.size() > 1)
        throw UsageError{"argument non reconnu : " + a.positional[1]};
    }
  } catch (const UsageError& e) {
    err << usage << "trevane-hald: erreur : " << e.message << "\n";
    return 2;
  }
  // Answered before any file is read or written.
  if (a.help) {
    out << usage << (command == "create" ? CREATE_HELP : TO_CUBE_HELP);
    return 0;
  }
  try {
    if (command == "create") {
      const std::filesystem::path path = option_or(a, "--out", "hald_identity.png");
      create(path);
      out << "HALD identité écrit : " << path.string() << "\n";
      out << "→ importe-le dans Lightroom, applique tes réglages globaux, exporte en PNG.\n";
      return 0;
    }
    // The checks above guarantee this element, since a missing image is tolerated only with help,
    // which has already returned.
    const std::filesystem::path src = a.positional[0];
    const std::filesystem::path path = option_or(a, "--out", "ma_patte.cube");
    if (is_jpeg_export(src))
      err << "ATTENTION : export JPEG détecté. La compression JPEG déforme la LUT.\n"
          << "Ré-exporte depuis Lightroom en PNG pour un résultat fidèle.\n";
    // Runs for JPEG sources too, as the warning does not stop the conversion. The temporary title
    // string outlives the call, so the view to_cube takes of it stays valid throughout.
    to_cube(src, path, option_or(a, "--title", "Patte Lightroom"));
    // Reached only once to_cube has returned without throwing. With CUBE at 64 the count shown is
    // 64 * 64 * 64 = 262144.
    out << "LUT écrite : " << path.string() << " (taille " << CUBE << ", " << CUBE * CUBE * CUBE
        << " points)\n";
    return 0;
  } catch (const std::exception& e) {
    // The message is printed bare, without usage or program name, which is why to_cube capitalises
    // the reasons it gets from read_capped.
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace trevane::looks
