// XMP preset parsing. pugixml gives the element tree; namespaces are resolved here (pugixml
// keeps prefixes as written), because presets are free to bind the Camera Raw namespace to any
// prefix. The tree is walked without recursion and the nesting is capped, so a hostile file can
// cost neither stack nor quadratic time. pugixml never expands entities declared in a DOCTYPE
// (only the five predefined ones and character references), so an entity bomb stays a few
// bytes of literal text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>

#include "looks/input_file.hpp"
#include "looks/text.hpp"
#include "looks/xmp_lut.hpp"

namespace trevane::looks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CRS_NS = "http://ns.adobe.com/camera-raw-settings/1.0/";
constexpr std::string_view CURVE_ELEMENT = "ToneCurvePV2012";

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The preset's number notation: "+25", " 0.5 ", "-1e2". Lightroom writes a plus sign before
// positive values; every '+' is dropped, as its readers do. Infinities and NaN are refused: no
// setting means anything with them.
std::optional<double> read_number(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '+') s += c;
  const std::string_view t = trim(s);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// Namespace bindings in scope during the walk: prefix -> stack of URIs, and per open element the
// prefixes it declared (popped when it closes).
class Namespaces {
 public:
  void enter(const pugi::xml_node& element) {
    std::vector<std::string> declared;
    for (const pugi::xml_attribute& a : element.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns")
        declared.emplace_back();
      else if (name.rfind("xmlns:", 0) == 0)
        declared.emplace_back(name.substr(6));
      else
        continue;
      bindings_[declared.back()].emplace_back(a.value());
    }
    open_.push_back(std::move(declared));
  }
  void leave() {
    for (const auto& prefix : open_.back()) bindings_[prefix].pop_back();
    open_.pop_back();
  }
  // The URI bound to the prefix of a qualified name (elements only use the default namespace
  // when unprefixed) and the local name.
  std::pair<std::string_view, std::string_view> resolve(std::string_view qname,
                                                        bool is_element) const {
    const auto colon = qname.find(':');
    const std::string prefix(colon == std::string_view::npos ? "" : qname.substr(0, colon));
    const std::string_view local =
        colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (prefix.empty() && !is_element) return {{}, local};
    const auto it = bindings_.find(prefix);
    if (it == bindings_.end() || it->second.empty()) return {{}, local};
    return {it->second.back(), local};
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> bindings_;
  std::vector<std::vector<std::string>> open_;
};

// What the walk collects, before any number is read.
struct Collected {
  std::map<std::string, std::string, std::less<>> settings;  // crs attributes by local name
  std::map<std::string, Curve, std::less<>> curves;          // ToneCurvePV2012* by local name
  std::optional<std::string> name;
};

class PresetWalker {
 public:
  // Returns false to skip the element's content.
  bool enter(const pugi::xml_node& e, int depth) {
    ns_.enter(e);
    const auto [uri, local] = ns_.resolve(e.name(), true);
    const bool crs = uri == CRS_NS;
    // The profile block carries the profile's own settings (tone curve, process version,
    // sometimes HSL): the profile is not ours to bake, and walked like the rest its values
    // would replace the preset's own.
    if (crs && local == "Look") return false;
    for (const pugi::xml_attribute& a : e.attributes()) {
      const auto [a_uri, a_local] = ns_.resolve(a.name(), false);
      if (a_uri == CRS_NS) out_.settings.insert_or_assign(std::string(a_local), a.value());
    }
    if (crs && local.rfind(CURVE_ELEMENT, 0) == 0)
      curves_.push_back({std::string(local), depth, {}});
    if (crs && local == "Name") names_.push_back(depth);
    if (local == "li") list_item(e);
    return true;
  }

  void leave(int depth) {
    ns_.leave();
    if (!curves_.empty() && curves_.back().depth == depth) {
      // A curve element without a point leaves an earlier one of the same name in place.
      if (!curves_.back().points.empty())
        out_.curves.insert_or_assign(curves_.back().name, std::move(curves_.back().points));
      curves_.pop_back();
    }
    if (!names_.empty() && names_.back() == depth) names_.pop_back();
  }

  Collected take() { return std::move(out_); }

 private:
  struct OpenCurve {
    std::string name;
    int depth;
    Curve points;
  };

  void list_item(const pugi::xml_node& li) {
    const pugi::xml_node first = li.first_child();
    const std::string_view text =
        first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)
            ? first.value()
            : "";
    if (!names_.empty() && !out_.name && !trim(text).empty()) out_.name = std::string(trim(text));
    if (curves_.empty() || text.find(',') == std::string_view::npos) return;
    const auto comma = text.find(',');
    const std::string_view rest = text.substr(comma + 1);
    const auto x = read_number(text.substr(0, comma));
    const auto y = read_number(rest.substr(0, rest.find(',')));
    if (!x || !y)
      throw PresetError("point de courbe non numérique dans " + curves_.back().name + " : « " +
                        std::string(trim(text)) + " »");
    // Nested curve elements (never seen in a real preset) each get the point, as descendants.
    for (auto& c : curves_) c.points.push_back({*x, *y});
  }

  Namespaces ns_;
  Collected out_;
  std::vector<OpenCurve> curves_;
  std::vector<int> names_;
};

void walk(const pugi::xml_document& doc, PresetWalker& walker) {
  pugi::xml_node node = doc.first_child();
  int depth = 0;  // of `node`, the root element being 0
  while (node) {
    if (node.type() == pugi::node_element) {
      if (depth >= MAX_PRESET_DEPTH)
        throw PresetError("XML trop imbriqué (plus de " + std::to_string(MAX_PRESET_DEPTH) +
                          " niveaux)");
      if (walker.enter(node, depth) && node.first_child()) {
        node = node.first_child();
        ++depth;
        continue;
      }
      walker.leave(depth);
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (!node || node.type() == pugi::node_document) return;
      --depth;
      walker.leave(depth);
    }
    node = node.next_sibling();
  }
}

// Line and column of a byte offset, for the parse error message.
std::pair<int, int> line_and_column(std::string_view text, std::ptrdiff_t offset) {
  int line = 1, column = 1;
  for (std::ptrdiff_t i = 0; i < offset && i < static_cast<std::ptrdiff_t>(text.size()); ++i) {
    if (text[static_cast<std::size_t>(i)] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

class SettingReader {
 public:
  explicit SettingReader(const Collected& c) : c_(c) {}
  double number(std::string_view key, double fallback = 0) const {
    const auto it = c_.settings.find(key);
    if (it == c_.settings.end()) return fallback;
    const auto v = read_number(it->second);
    if (!v)
      throw PresetError("réglage non numérique : " + std::string(key) + " = « " + it->second +
                        " »");
    return *v;
  }
  std::optional<Curve> curve(std::string_view suffix) const {
    const auto it = c_.curves.find(std::string(CURVE_ELEMENT) + std::string(suffix));
    if (it == c_.curves.end()) return std::nullopt;
    return it->second;
  }

 private:
  const Collected& c_;
};

}  // namespace

Preset parse_xmp(const fs::path& path) {
  std::string text;
  try {
    text = utf8_replacing_invalid(read_capped(path, MAX_PRESET_BYTES, "un preset"));
  } catch (const PresetError&) {
    throw;
  } catch (const LookError& e) {
    throw PresetError(e.what());
  }
  pugi::xml_document doc;
  // parse_default leaves DOCTYPE declarations, processing instructions and comments out of the
  // tree and expands only predefined and numeric entities.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    const auto [line, column] = line_and_column(text, parsed.offset);
    throw PresetError("XML mal formé (ligne " + std::to_string(line) + ", colonne " +
                      std::to_string(column) + ") : " + path.filename().string());
  }
  if (!doc.document_element()) throw PresetError("XML sans élément : " + path.filename().string());

  PresetWalker walker;
  walk(doc, walker);
  const Collected c = walker.take();
  const SettingReader r(c);

  Preset p;
  p.name = c.name ? *c.name : path.stem().string();
  if (const auto it = c.settings.find("ProcessVersion"); it != c.settings.end())
    p.process = it->second;
  p.vibrance = r.number("Vibrance");
  p.saturation = r.number("Saturation");
  p.clarity = r.number("Clarity2012");
  p.texture = r.number("Texture");
  p.dehaze = r.number("Dehaze");
  p.sharpness = r.number("Sharpness");
  for (int b = 0; b < BAND_COUNT; ++b) {
    const std::string band = BAND_NAMES[b];
    p.hue[b] = r.number("HueAdjustment" + band);
    p.sat[b] = r.number("SaturationAdjustment" + band);
    p.lum[b] = r.number("LuminanceAdjustment" + band);
  }
  p.split_sh_hue = r.number("SplitToningShadowHue");
  p.split_sh_sat = r.number("SplitToningShadowSaturation");
  p.split_hi_hue = r.number("SplitToningHighlightHue");
  p.split_hi_sat = r.number("SplitToningHighlightSaturation");
  p.split_balance = r.number("SplitToningBalance");
  p.cg_sh_hue = r.number("ColorGradeShadowHue");
  p.cg_sh_sat = r.number("ColorGradeShadowSat");
  p.cg_mid_hue = r.number("ColorGradeMidtoneHue");
  p.cg_mid_sat = r.number("ColorGradeMidtoneSat");
  p.cg_hi_hue = r.number("ColorGradeHighlightHue");
  p.cg_hi_sat = r.number("ColorGradeHighlightSat");
  p.cg_global_hue = r.number("ColorGradeGlobalHue");
  p.cg_global_sat = r.number("ColorGradeGlobalSat");
  p.cg_blend = r.number("ColorGradeBlending", 50);
  p.curve = r.curve("");
  p.curve_r = r.curve("Red");
  p.curve_g = r.curve("Green");
  p.curve_b = r.curve("Blue");
  return p;
}

std::vector<SpatialSetting> spatial_suggestions(const Preset& p) {
  std::vector<SpatialSetting> out;
  for (const auto& [name, value] : {std::pair<const char*, double>{"clarity", p.clarity},
                                    {"texture", p.texture},
                                    {"sharpness", p.sharpness},
                                    {"dehaze", p.dehaze}})
    if (value != 0) out.push_back({name, value});
  return out;
}

}  // namespace trevane::looks
