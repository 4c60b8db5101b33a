// The settings screen's routes: its initial values, the sample photos, the live renders and the
// saving of the settings as the defaults of every later run. Options from the page are never
// trusted with paths: a look is looked up by its last name component in the LUT folders, a
// colour profile is kept only inside the profiles folder.
#include <fstream>

#include "develop/options.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "shell/version.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "/data/profiles2/a.icc" is not inside "/data/profiles", as a
// plain text prefix test would claim. The folder itself does not count as inside, because a
// component must remain after it. Both paths must be canonical beforehand, since ".." is compared
// here like any other name.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

// The renders go out as they are. The HTTP library compresses a bare "application/json" body
// for a browser that accepts it, with Brotli at its slowest setting: on a body that is mostly
// base64 JPEG that gains a quarter of bytes nobody needs over loopback, and costs more time than
// the render itself (60 ms for a 550 px hero, half a second for a 1400 px one with its frame,
// on a pinned core). With its charset named the type is the same to every reader, and the
// library leaves it uncompressed.
void send_render(httplib::Response& res, const ojson& body) {
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

}  // namespace

// Turns the page's raw options into checked ones for the preview, the saved settings and the start
// of a run, so all three accept and refuse the same input. It throws HttpError and changes nothing
// on disk.
develop::DevelopOptions Panel::options_from_request(const nlohmann::json& options,
                                                    const std::optional<std::string>& lut,
                                                    double lut_strength) const {
  nlohmann::json dict = options;
  // Any look path inside the page's options is wiped before parsing. The only way to set one is
  // the separate lut argument, resolved through find_lut below.
  dict["lut_path"] = nullptr;
  develop::DevelopOptions opts;
  try {
    opts = develop::from_dict(dict);
  } catch (const develop::OptionsError& e) {
    throw HttpError(422, std::string("options : ") + e.what());
  }
  if (opts.color_profile) {
    std::error_code ec;
    // Canonical form resolves symbolic links and "..", so a link in the profiles folder that
    // points elsewhere is judged by its target.
    const fs::path wanted = fs::weakly_canonical(
        fs::absolute(expand(opts.color_profile->string()), ec), ec);
    const fs::path folder = fs::weakly_canonical(setup_.locations.profiles_dir, ec);
    std::error_code st;
    // A profile outside the folder, or one that is not a regular file, is dropped without an error
    // and the request goes on. An unknown look, by contrast, is refused with 400 below.
    if (!ec && inside(wanted, folder) && fs::is_regular_file(wanted, st))
      opts.color_profile = wanted;
    else
      opts.color_profile.reset();
  }
  // With no look named, lut_strength is ignored too. With one, it is limited to the range 0 to 1,
  // so 1.4 becomes 1.0.
  if (lut && !lut->empty()) {
    const auto found = setup_.locations.find_lut(*lut);
    if (!found) throw HttpError(400, "LUT introuvable : " + *lut);
    opts.lut_path = *found;
    opts.lut_strength = std::clamp(lut_strength, 0.0, 1.0);
  }
  return opts;
}

void Panel::save_settings(const develop::DevelopOptions& opts) const {
  // The round trip through the dictionary form gives a separate copy to adjust, leaving the
  // caller's options as they were.
  develop::DevelopOptions copy = develop::from_dict(develop::to_dict(opts));
  if (copy.lut_path) {
    std::error_code ec;
    // An absolute path keeps the saved look valid when a later run starts from another working
    // directory. If it cannot be resolved, the path is saved unchanged.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(*copy.lut_path), ec);
    if (!ec) copy.lut_path = resolved;
  }
  setup_.locations.ensure_dirs();
  develop::write_settings(setup_.locations.settings_path, copy);
}

void Panel::render_defaults(const httplib::Request&, httplib::Response& res) {
  ojson saved = nullptr;
  std::ifstream in(setup_.locations.settings_path, std::ios::binary);
  // A settings file that is absent or does not parse yields "saved": null, so the settings screen
  // still opens with the built-in defaults.
  if (in) {
    try {
      saved = ojson::parse(in);
    } catch (const std::exception&) {
      saved = nullptr;
    }
  }
  send_json(res, {{"defaults", preview::tuning_defaults()},
                  {"luts", list_luts(setup_.locations)},
                  {"saved", saved},
                  {"version", shell::VERSION}});
}

void Panel::preview_sample(const httplib::Request& req, httplib::Response& res) {
  const fs::path folder = expand(required_query(req, "path"));
  const auto limit = integer_query(req, "limit", 6);
  const auto shuffle = integer_query(req, "shuffle", 0);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw HttpError(404, "Dossier introuvable");
  // The limit is clamped while still 64 bits wide, so the cast to int cannot truncate it: 0
  // becomes 1 and 500 becomes 24. Any non-zero shuffle value turns shuffling on.
  const auto samples = preview::sample_photos(
      folder, static_cast<int>(std::clamp<std::int64_t>(limit, 1, 24)), shuffle != 0);
  send_json(res, {{"photos", samples.names},
                  {"total", static_cast<std::int64_t>(samples.total)}});
}

void Panel::preview_render(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  const std::string name = body.required_text("name");
  const auto options = body.object("options");
  const auto lut = body.optional_text("lut");
  const double lut_strength = body.number("lut_strength", 1.0);
  const auto want = body.list("want", {nlohmann::json("after")});
  // The page says how large it shows the picture; a page that does not gets the full 1400 px.
  const int side = preview::clamp_side(body.integer("side", preview::CACHE_SIDE));
  const fs::path photo = photo_path(req, folder, name);
  std::error_code ec;
  if (!fs::exists(photo, ec)) throw HttpError(404, "Photo introuvable");
  const auto opts = options_from_request(options, lut, lut_strength);
  std::set<std::string> extras;
  for (const auto& w : want)
    if (w == "before" || w == "frame") extras.insert(w.get<std::string>());
  // A page that does not say which photo it renders is served as it always was, at once.
  const auto pass = engine_.lanes().enter(body.boolean("hero", true) ? preview::Lane::hero
                                                                     : preview::Lane::strip);
  const auto variants = engine_.render_variants(photo, opts, extras, side);
  ojson out;
  out["image"] = jpeg_data_url(variants.after);
  out["metrics"] = preview::metrics_json(variants.metrics);
  if (variants.before) out["before"] = jpeg_data_url(*variants.before);
  if (variants.frame) out["frame"] = jpeg_data_url(*variants.frame);
  send_render(res, out);
}

void Panel::preview_camera(const httplib::Request& req, httplib::Response& res) {
  const std::string folder = required_query(req, "path");
  const std::string name = required_query(req, "name");
  const fs::path photo = photo_path(req, folder, name);
  std::error_code ec;
  if (!fs::exists(photo, ec)) throw HttpError(404, reason_phrase(404));
  const auto jpeg = engine_.camera_jpeg(photo);
  // set_content copies the bytes into the response, so the local buffer may be released on return.
  res.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
}

void Panel::save_settings_route(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const auto options = body.object("options");
  const auto lut = body.optional_text("lut");
  const double lut_strength = body.number("lut_strength", 1.0);
  // The options are checked before anything is written, so a bad value or an unknown look leaves
  // the previous settings file intact.
  save_settings(options_from_request(options, lut, lut_strength));
  send_json(res, {{"saved", setup_.locations.settings_path.string()}});
}

}  // namespace trevane::panel
