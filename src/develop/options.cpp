// Dictionary form and settings file of DevelopOptions. Everything is derived from the one field
// table, so a new field only needs its line there.
#include "develop/options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <fstream>
#include <sstream>

#include "develop/image_io.hpp"

namespace trevane::develop {

namespace {

nlohmann::ordered_json value_to_json(bool v) {
  return v;
}
nlohmann::ordered_json value_to_json(int v) {
  return v;
}
nlohmann::ordered_json value_to_json(double v) {
  return v;
}
nlohmann::ordered_json value_to_json(const std::string& v) {
  return v;
}
nlohmann::ordered_json value_to_json(const OptionalPath& v) {
  if (!v) return nullptr;
  return v->string();
}

[[noreturn]] void wrong_type(const char* field, const nlohmann::json& v, const char* expected) {
  throw OptionsError(std::string("Réglage « ") + field + " » invalide : " + expected +
                     " attendu, reçu " + v.dump());
}

void value_from_json(const nlohmann::json& v, const char* field, bool& out) {
  if (!v.is_boolean()) wrong_type(field, v, "booléen");
  out = v.get<bool>();
}

void value_from_json(const nlohmann::json& v, const char* field, double& out) {
  if (!v.is_number()) wrong_type(field, v, "nombre");
  out = v.get<double>();
}

void value_from_json(const nlohmann::json& v, const char* field, int& out) {
  // nlohmann keeps a positive integer unsigned; read as long long, 2^64 - 1 would become -1.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u <= INT32_MAX) {
      out = static_cast<int>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<long long>();
    if (i >= INT32_MIN && i <= INT32_MAX) {
      out = static_cast<int>(i);
      return;
    }
  } else if (v.is_number_float()) {
    // 3000.0 is how some writers spell an integer setting; accept it when it is whole. The range
    // comes first: converting a double beyond the integer's range is undefined behaviour.
    const double d = v.get<double>();
    if (d >= INT32_MIN && d <= INT32_MAX && d == std::trunc(d)) {
      out = static_cast<int>(d);
      return;
    }
  }
  wrong_type(field, v, "entier");
}

void value_from_json(const nlohmann::json& v, const char* field, std::string& out) {
  if (!v.is_string()) wrong_type(field, v, "texte");
  out = v.get<std::string>();
}

void value_from_json(const nlohmann::json& v, const char* field, OptionalPath& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_string()) wrong_type(field, v, "chemin");
  const auto s = v.get<std::string>();
  out = s.empty() ? OptionalPath{} : OptionalPath{std::filesystem::path(s)};
}

}  // namespace

OptionsDict to_dict(const DevelopOptions& options) {
  OptionsDict d = OptionsDict::object();
#define TREVANE_TO_DICT(name, type, def, description) d[#name] = value_to_json(options.name);
  TREVANE_DEVELOP_OPTION_FIELDS(TREVANE_TO_DICT)
#undef TREVANE_TO_DICT
  return d;
}

DevelopOptions from_dict(const nlohmann::json& dict) {
  DevelopOptions o;
  if (!dict.is_object()) throw OptionsError("Réglages invalides : un objet JSON est attendu");
#define TREVANE_FROM_DICT(name, type, def, description) \
  if (auto it = dict.find(#name); it != dict.end()) value_from_json(*it, #name, o.name);
  TREVANE_DEVELOP_OPTION_FIELDS(TREVANE_FROM_DICT)
#undef TREVANE_FROM_DICT
  return o;
}

std::string settings_text(const DevelopOptions& options) {
  DevelopOptions copy = from_dict(to_dict(options));
  if (copy.lut_path) {
    std::error_code ec;
    auto resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(*copy.lut_path), ec);
    if (!ec) copy.lut_path = resolved;
  }
  // nlohmann writes doubles in their shortest round-trip form and leaves UTF-8 unescaped by
  // default, which is the file's format.
  return to_dict(copy).dump(2) + "\n";
}

void write_settings(const std::filesystem::path& file, const DevelopOptions& options) {
  const std::string text = settings_text(options);
  // A temporary file of its own per call: two saves at once (the page's button and a start)
  // each rename a whole file, and the last one wins.
  write_file_atomic(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

[[noreturn]] void unreadable(const std::filesystem::path& file, const std::string& why) {
  throw SettingsFileError("Réglages illisibles : " + file.string() + " — " + why +
                          ". Corrige ce fichier ou supprime-le pour repartir des réglages par "
                          "défaut.");
}

// Line and column (from 1) of a byte offset, for the photographer's text editor.
std::string place_of(const std::string& text, std::size_t byte) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < std::min(byte, text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "ligne " + std::to_string(line) + ", colonne " + std::to_string(column);
}

}  // namespace

DevelopOptions read_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SettingsFileError("Réglages introuvables : " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  nlohmann::json dict;
  try {
    dict = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts the byte it stopped on from 1.
    unreadable(file, "JSON invalide (" + place_of(text, e.byte > 0 ? e.byte - 1 : 0) + ")");
  } catch (const nlohmann::json::exception&) {
    unreadable(file, "nombre hors limites");
  }
  if (!dict.is_object()) unreadable(file, "un objet JSON { … } est attendu");
  try {
    return from_dict(dict);
  } catch (const OptionsError& e) {
    unreadable(file, e.what());
  }
}

}  // namespace trevane::develop
