// The look library: importing a .cube or baking a Lightroom preset into the user's LUT folder,
// and the HALD round trip. Files are chosen in the desktop's own dialog; whatever the chosen
// file is called, what is written lands directly in the LUT folder under a plain name ending in
// ".cube", so the list the page shows always holds it.
#include <algorithm>
#include <cmath>

#include "develop/image_io.hpp"
#include "develop/lut.hpp"
#include "looks/errors.hpp"
#include "looks/make_hald.hpp"
#include "looks/xmp_lut.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "shell/desktop.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

// A 64-point table is about 6 MB of text; four times the largest size in common use is plenty.
constexpr std::uintmax_t MAX_CUBE_BYTES = 256u << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string signed_whole(double v) {
  const long long n = std::llround(v);
  return (n > 0 ? "+" : "") + std::to_string(n);
}

}  // namespace

std::string look_file_name(const std::string& stem) {
  std::string name;
  for (unsigned char c : stem) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') continue;
    name += static_cast<char>(c);
  }
  name.erase(0, name.find_first_not_of(". "));
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) name = "look";
  return name + ".cube";
}

std::string preset_note(const looks::Preset& preset) {
  static const std::map<std::string, std::string> labels = {
      {"clarity", "clarté"}, {"texture", "texture"}, {"sharpness", "netteté"}, {"dehaze", "voile"}};
  std::string items;
  for (const auto& s : looks::spatial_suggestions(preset)) {
    const auto label = labels.find(s.name);
    items += (items.empty() ? "" : ", ") +
             (label == labels.end() ? s.name : label->second) + " " + signed_whole(s.value);
  }
  if (items.empty()) return {};
  return "Preset cuit en LUT. Réglages non-couleur du preset (" + items +
         ") gérés par notre propre clarté.";
}

void Panel::lut_import_cube(const httplib::Request&, httplib::Response& res) {
  const auto chosen =
      setup_.desktop->choose_file("Choisis une LUT (.cube) ou un preset Lightroom (.xmp)");
  if (!chosen) return send_json(res, {{"cancelled", true}});
  const std::string ext = lower(chosen->extension().string());
  if (ext != ".cube" && ext != ".xmp")
    throw HttpError(400, "Choisis une LUT (.cube) ou un preset Lightroom (.xmp).");
  setup_.locations.ensure_dirs();
  const std::string name = look_file_name(chosen->stem().string());
  const fs::path dest = setup_.locations.luts_dir / name;
  if (ext == ".xmp") {
    looks::Preset preset;
    try {
      preset = looks::bake_cube(*chosen, dest);
    } catch (const std::exception& e) {
      throw HttpError(400, std::string("Preset illisible : ") + e.what());
    }
    return send_json(res, {{"lut", name},
                           {"luts", list_luts(setup_.locations)},
                           {"note", preset_note(preset)},
                           {"preset", preset.name}});
  }
  try {
    // A file that is no look would only fail later, at every photo's export: refuse it here.
    std::error_code size_ec;
    if (fs::file_size(*chosen, size_ec) > MAX_CUBE_BYTES && !size_ec)
      throw std::runtime_error("fichier trop volumineux pour une LUT");
    const auto bytes = develop::read_file(*chosen);
    develop::parse_cube(std::string(bytes.begin(), bytes.end()), chosen->filename().string());
    // Written whole under a temporary name, so a failed copy never leaves half a look behind.
    develop::write_file_atomic(dest, bytes);
    std::error_code ec;
    fs::permissions(dest, fs::status(*chosen).permissions(), ec);
    fs::last_write_time(dest, fs::last_write_time(*chosen), ec);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Import impossible : ") + e.what());
  }
  send_json(res, {{"lut", name}, {"luts", list_luts(setup_.locations)}});
}

void Panel::lut_create(const httplib::Request&, httplib::Response& res) {
  setup_.locations.ensure_dirs();
  looks::create(setup_.locations.hald_path);
  setup_.desktop->reveal(setup_.locations.hald_path);
  send_json(res, {{"path", setup_.locations.hald_path.string()}});
}

void Panel::lut_import(const httplib::Request&, httplib::Response& res) {
  const auto chosen = setup_.desktop->choose_file("PNG HALD exporté de Lightroom", true);
  if (!chosen) return send_json(res, {{"cancelled", true}});
  setup_.locations.ensure_dirs();
  const std::string stem = chosen->stem().string();
  const std::string name = look_file_name(stem);
  try {
    looks::to_cube(*chosen, setup_.locations.luts_dir / name, stem);
  } catch (const looks::HaldSizeError& e) {
    const std::string why = e.what();
    throw HttpError(400, why.empty() ? "Image HALD invalide (attendu 512×512, PNG)." : why);
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Conversion impossible : ") + e.what());
  }
  send_json(res, {{"lut", name}, {"luts", list_luts(setup_.locations)}});
}

}  // namespace trevane::panel
