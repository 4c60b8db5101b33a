// Small builders for the looks tests: XMP presets from a few attributes and elements, and .cube
// tables read back through the develop engine's reader (the one the export uses).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "develop/lut.hpp"

namespace trevane::looks::test {

// A preset: `attributes` go on the description element (crs: prefix bound), `body` inside it.
inline std::string xmp_text(const std::string& attributes, const std::string& body = "") {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\"\n"
         "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
         "   " +
         attributes + ">\n" + body + "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
}

// <crs:NAME><rdf:Seq><rdf:li>x, y</rdf:li>...</rdf:Seq></crs:NAME>
inline std::string curve_element(const std::string& name,
                                 const std::vector<std::pair<int, int>>& points) {
  std::string s = "   <crs:" + name + "><rdf:Seq>";
  for (const auto& [x, y] : points)
    s += "<rdf:li>" + std::to_string(x) + ", " + std::to_string(y) + "</rdf:li>";
  return s + "</rdf:Seq></crs:" + name + ">\n";
}

inline std::string name_element(const std::string& name) {
  return "   <crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">" + name +
         "</rdf:li></rdf:Alt></crs:Name>\n";
}

inline std::filesystem::path write_text(const std::filesystem::path& path,
                                        const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline develop::Lut3D read_cube(const std::filesystem::path& path) {
  return develop::parse_cube(read_text(path), path.filename().string());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace trevane::looks::test
