/*
 * Chooses between the page file on disk and the embedded text, falling back to the latter when the
 * file cannot be opened.
 */
#include "panel/page.hpp"

#include <fstream>
#include <sstream>

namespace trevane::panel {

std::filesystem::path source_page_path() {
  return std::filesystem::path(TREVANE_PAGE_SOURCE);
}

std::string page_text(bool from_source) {
  if (from_source) {
    std::ifstream in(source_page_path(), std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return std::string(embedded_page());
}

}  // namespace trevane::panel
