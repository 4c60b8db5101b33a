// The photo folder: choosing it, counting its photos, and the free space of the volume that will
// receive the developed copies.
#include <sys/statvfs.h>

#include <algorithm>

#include "develop/image_io.hpp"
#include "develop/numbers.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "shell/desktop.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

void Panel::pick_folder(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body, true);
  std::string prompt = body.optional_text("prompt").value_or("");
  if (prompt.empty()) prompt = "Dossier de photos à envoyer";
  prompt.erase(std::remove(prompt.begin(), prompt.end(), '"'), prompt.end());
  const auto chosen = setup_.desktop->choose_folder(prompt);
  if (!chosen) {
    send_json(res, {{"cancelled", true}});
    return;
  }
  std::string path = chosen->string();
  // The returned path ends in a slash: "/photos" becomes "/photos/", while "/" stays as it is.
  if (path.empty() || path.back() != '/') path += '/';
  send_json(res, {{"path", path}});
}

void Panel::scan(const httplib::Request& req, httplib::Response& res) {
  const fs::path folder = expand(required_query(req, "path"));
  std::error_code ec;
  // A missing folder is an ordinary answer with ok false, not an HTTP error; preview_sample
  // answers 404 for the same case.
  if (!fs::is_directory(folder, ec)) {
    send_json(res, {{"ok", false}, {"reason", "Dossier introuvable"}});
    return;
  }
  std::vector<fs::path> photos;
  // Only the folder's direct entries are read. The error_code forms do not throw on filesystem
  // errors: a failed read ends the loop, and the answer covers the photos found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name[0] == '_' || !develop::is_image(it->path()))
      continue;
    // A separate error code is needed because the loop condition tests ec: a file whose type
    // cannot be read is skipped without ending the scan.
    std::error_code st;
    if (fs::is_regular_file(it->path(), st)) photos.push_back(it->path());
  }
  // Directory order is unspecified. Sorting by name makes the sample below repeatable, as it takes
  // the first five names.
  std::sort(photos.begin(), photos.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Only RAW files are counted directly. The "jpeg" figure is the remainder, so it includes every
  // accepted image that is not RAW: 12 photos with 5 RAW give 7.
  const auto raw = std::count_if(photos.begin(), photos.end(),
                                 [](const fs::path& p) { return develop::is_raw(p); });
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < photos.size() && i < 5; ++i)
    sample.push_back(photos[i].filename().string());
  const auto count = static_cast<std::int64_t>(photos.size());
  send_json(res, {{"ok", true},
                  {"count", count},
                  {"raw", static_cast<std::int64_t>(raw)},
                  {"jpeg", count - static_cast<std::int64_t>(raw)},
                  {"sample", sample}});
}

void Panel::disk(const httplib::Request& req, httplib::Response& res) {
  fs::path p = expand(trimmed(required_query(req, "path")));
  std::error_code ec;
  // The export folder may not exist yet: measure the volume of its nearest existing ancestor.
  while (!fs::exists(p, ec) && p != p.root_path() && p.has_parent_path() && p != p.parent_path())
    p = p.parent_path();
  // The climb can end without finding anything, for instance on a relative path whose first
  // component does not exist. The home folder's volume is measured then.
  if (!fs::exists(p, ec)) p = setup_.locations.home;
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) {
    send_json(res, {{"ok", false}});
    return;
  }
  // f_bavail counts the blocks an ordinary user may fill, leaving out those reserved for root, and
  // is expressed in f_frsize units. Converting to double before multiplying avoids integer
  // overflow on large volumes.
  const double free_bytes = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  const double total_bytes = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  // Gigabytes are decimal, 1e9 bytes each, so 250,000,000,000 free bytes show as 250.0 and not as
  // the 232.8 of binary units.
  send_json(res, {{"ok", true},
                  {"free_gb", develop::round_to(free_bytes / 1e9, 1)},
                  {"total_gb", develop::round_to(total_bytes / 1e9, 1)}});
}

}  // namespace trevane::panel
