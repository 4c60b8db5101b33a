// The review: what a run really did in a folder, from the folder's session database, whether a
// run is active or not, and the actions that put photos back into the queue. Every request opens
// its own connection beside the agent's (write-ahead journal); the photo files served are always
// the ones the database names, and only as re-encoded pictures of at most 900 px, made by the
// page's decoding workers: a file that crashes or hangs its decoder costs its picture, which the
// page replaces by its fallback.
#include <chrono>

#include "agent/store.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "service/kovira_api.hpp"
#include "shell/desktop.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

// A recorded source is served only when it lies directly in the reviewed folder: a database
// edited by hand (or another program) must not make the server read elsewhere.
bool in_folder(const fs::path& src, const fs::path& folder) {
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(fs::absolute(src, ec).parent_path(), ec);
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return !ec && parent == base && src.filename() == fs::path(src).lexically_normal().filename() &&
         src.filename() != ".." && src.filename() != ".";
}

std::string cache_key(const std::string& folder, const std::string& name, const char* variant) {
  std::string key = folder;
  key += '\0';
  key += name;
  if (*variant) {
    key += '\0';
    key += variant;
  }
  return key;
}

void send_jpeg(httplib::Response& res, const std::vector<std::uint8_t>& jpeg) {
  res.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
}

// Set before anything can fail, so refusals are not kept either. A picture can change behind
// the same address (a reprocessed photo is developed again) and the address carries the session
// token: the browser keeps no copy, repeated asks are answered from the memory cache here.
void keep_out_of_browser_cache(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

fs::path Panel::review_db(const std::string& folder) const {
  const fs::path db = setup_.locations.session_db(expand(folder));
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) throw HttpError(404, "Aucun traitement trouvé dans ce dossier");
  return db;
}

std::shared_ptr<const std::vector<std::uint8_t>> Panel::cached_review_image(const std::string& key) {
  std::lock_guard guard(review_cache_mutex_);
  const auto it = review_cache_.find(key);
  return it == review_cache_.end() ? nullptr : it->second;
}

void Panel::cache_review_image(const std::string& key,
                               std::shared_ptr<const std::vector<std::uint8_t>> jpeg) {
  std::lock_guard guard(review_cache_mutex_);
  if (review_cache_.size() > REVIEW_CACHE_MAX) review_cache_.clear();
  review_cache_[key] = std::move(jpeg);
}

void Panel::review(const httplib::Request& req, httplib::Response& res) {
  const std::string folder = required_query(req, "path");
  const auto offset = std::max<std::int64_t>(0, integer_query(req, "offset", 0));
  const auto limit = std::clamp<std::int64_t>(integer_query(req, "limit", 120), 1, 300);
  agent::Store store(review_db(folder), agent::Store::OpenMode::read_only);
  const agent::ReviewPage page = store.review_page(offset, limit);
  ojson items = ojson::array();
  for (const auto& it : page.items) {
    ojson item;
    item["name"] = it.name;
    item["status"] = agent::status_text(it.status);
    item["keep"] = it.keep ? ojson(*it.keep) : ojson(nullptr);
    item["blurry"] = it.blurry;
    item["failed"] = it.failed;
    item["received"] = it.received;
    if (it.error) item["error"] = *it.error;
    item["horizon"] = it.horizon ? ojson(*it.horizon) : ojson(nullptr);
    item["sharpness"] = it.sharpness ? ojson(*it.sharpness) : ojson(nullptr);
    items.push_back(std::move(item));
  }
  ojson counts = ojson::object();
  for (const auto& [status, n] : page.counts) counts[agent::status_text(status)] = n;
  const auto& f = page.fcounts;
  send_json(res, {{"total", page.total},
                  {"counts", counts},
                  {"fcounts",
                   {{"all", f.all},
                    {"crop", f.crop},
                    {"horizon", f.horizon},
                    {"blur", f.blur},
                    {"errors", f.errors},
                    {"plain", f.plain},
                    {"received", f.received}}},
                  {"items", items},
                  {"offset", offset},
                  {"limit", limit}});
}

void Panel::retry_errors(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  agent::Store store(review_db(folder), agent::Store::OpenMode::existing);
  send_json(res, {{"reset", store.retry_errors()}});
}

void Panel::release(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  const std::string name = body.required_text("name");
  agent::Store store(review_db(folder), agent::Store::OpenMode::existing);
  if (!store.release_blurred(name))
    throw HttpError(404, "Photo introuvable ou déjà libérée");
  send_json(res, {{"released", name}});
}

void Panel::release_all(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  agent::Store store(review_db(folder), agent::Store::OpenMode::existing);
  send_json(res, {{"released", store.release_all_blurred()}});
}

void Panel::reveal(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  const std::string name = safe_name(body.required_text("name"));
  fs::path file = expand(folder) / name;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    agent::Store store(review_db(folder), agent::Store::OpenMode::read_only);
    const auto row = store.review_row(name);
    if (!row) throw HttpError(404, reason_phrase(404));
    file = row->src;
    if (!fs::exists(file, ec)) throw HttpError(404, "Photo introuvable");
  }
  setup_.desktop->reveal(file);
  send_json(res, {{"ok", true}});
}

void Panel::reprocess(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string folder = body.required_text("path");
  const std::int64_t event_id = body.integer("event_id", 0);
  if (running()) throw HttpError(409, "Un envoi est en cours — arrête-le d'abord");
  agent::Store store(review_db(folder), agent::Store::OpenMode::existing);
  const int reset = store.reset_for_reprocess();
  int resynced = 0;
  const auto account = account_.load();
  if (account && event_id != 0) {
    // Asked under the names the uploads sent; of two sources with one name, the later one
    // stands for it.
    std::map<std::string, std::string> by_name;
    for (const auto& src : store.sent_sources()) by_name[service::service_name(src)] = src;
    if (!by_name.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, src] : by_name) names.push_back(name);
      try {
        const auto on_event = account->client->check_duplicates(event_id, names);
        std::vector<std::string> gone;
        for (const auto& [name, src] : by_name)
          if (!on_event.count(name)) gone.push_back(src);
        resynced = store.resend(gone);
      } catch (const std::exception&) {
        // The service could not say what it holds: leave the sent photos as they are.
      }
    }
  }
  {
    std::lock_guard guard(review_cache_mutex_);
    review_cache_.clear();
  }
  send_json(res, {{"reset", reset + resynced}, {"resynced", resynced}});
}

void Panel::review_after(const httplib::Request& req, httplib::Response& res) {
  keep_out_of_browser_cache(res);
  const std::string folder = required_query(req, "path");
  const std::string name = safe_name(required_query(req, "name"));
  const std::string key = cache_key(folder, name, "after");
  if (auto cached = cached_review_image(key)) return send_jpeg(res, *cached);
  agent::Store store(review_db(folder), agent::Store::OpenMode::read_only);
  const auto row = store.review_row(name);
  if (!row) throw HttpError(404, reason_phrase(404));
  std::error_code ec;
  if (row->out.empty()) throw HttpError(404, "Pas encore développée");
  // Developed once, then removed from the export folder: "Retraiter" develops it again.
  if (!fs::is_regular_file(row->out, ec)) throw HttpError(404, "Fichier développé introuvable");
  auto jpeg =
      std::make_shared<const std::vector<std::uint8_t>>(decoding_.review_developed(row->out));
  cache_review_image(key, jpeg);
  send_jpeg(res, *jpeg);
}

void Panel::review_thumb(const httplib::Request& req, httplib::Response& res) {
  keep_out_of_browser_cache(res);
  const std::string folder = required_query(req, "path");
  const std::string name = safe_name(required_query(req, "name"));
  const std::string key = cache_key(folder, name, "");
  if (auto cached = cached_review_image(key)) return send_jpeg(res, *cached);
  agent::Store store(review_db(folder), agent::Store::OpenMode::read_only);
  const auto row = store.review_row(name);
  if (!row || !in_folder(row->src, expand(folder))) throw HttpError(404, reason_phrase(404));
  auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(
      decoding_.review_source(row->src, row->crop));
  cache_review_image(key, jpeg);
  send_jpeg(res, *jpeg);
}

}  // namespace trevane::panel
