// The page: one HTML document with its style and script inline. The build embeds it into the
// program; in developer mode it is read from the source tree at every request instead, so an edit
// shows at the next reload without a rebuild.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevane::panel {

std::string_view embedded_page();

// The page file in the source tree this program was built from.
std::filesystem::path source_page_path();

// The source tree's page when `from_source` and it can be read, else the embedded copy.
std::string page_text(bool from_source);

}  // namespace trevane::panel
