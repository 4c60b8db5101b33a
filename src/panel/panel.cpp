#include "panel/panel.hpp"

#include <chrono>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "develop/image_io.hpp"
#include "panel/guard.hpp"
#include "panel/json_http.hpp"
#include "shell/version.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

std::string inject_token(const std::string& page, const std::string& token) {
  const std::string tag = "<script>";
  const auto at = page.find(tag);
  // Only the exact text `<script>` matches, not a tag with attributes; a page without it is
  // returned unchanged.
  if (at == std::string::npos) return page;
  // dump() adds the quotes and escapes, making the token a valid string literal in the script.
  const std::string statement = "\nconst __TOK = " + nlohmann::json(token).dump() + ";";
  std::string out = page;
  out.insert(at + tag.size(), statement);
  return out;
}

// Returns the caller's own string by reference, so the result lives only as long as the argument.
// The empty test comes first because name[0] is read after it; the leading dot test also rejects
// "..".
const std::string& safe_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
    throw HttpError(400, "Nom de photo invalide");
  return name;
}

std::vector<std::string> list_luts(const shell::Locations& where) {
  // The set both removes a name found in several folders and sorts the result.
  std::set<std::string> names;
  for (const auto& dir : where.lut_dirs()) {
    std::error_code ec;
    // The error code form does not throw: a folder that is missing or unreadable ends this loop,
    // and the next folder is still listed.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // More than 5 characters are required, so a file named just ".cube" is left out. The
      // comparison is case-sensitive: "a.CUBE" is not listed.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".cube") == 0) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

Panel::Panel(PanelSetup setup)
    : setup_(std::move(setup)),
      decoding_(setup_.decode_worker, setup_.decode_time_limit),
      engine_(decoding_.preview_decoder()),
      updater_(std::make_unique<shell::Updater>(setup_.update, setup_.locations.app_dir / "updates",
                                                shell::VERSION)) {
  agent::set_log_sink([this](const std::string& line) { logs_.append(line); });
  agent::set_event_sink([this](const agent::RunEvent& event) { events_.append(event); });
}

Panel::~Panel() {
  agent::set_log_sink(nullptr);
  agent::set_event_sink(nullptr);
  stop_run(1e9);
}

bool Panel::running() const {
  // The local copy keeps the run alive between the null test and the read, even if run_ is swapped
  // meanwhile.
  const auto run = run_.load();
  return run && !run->finished.load();
}

bool Panel::stop_run(double seconds) {
  const auto run = run_.load();
  if (!run) return true;
  run->agent->request_stop();
  // The wait happens without lock_, so other users of that lock are not held up while the agent
  // winds down.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(seconds, 1e7));
  while (!run->finished.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // On timeout the stop request stands and the thread stays unjoined; a later call can finish the
  // job.
  if (!run->finished.load()) return false;
  // Two callers may get here for the same run. The lock lets one join, and the other then finds
  // the thread no longer joinable.
  std::lock_guard guard(lock_);
  if (run->thread.joinable()) run->thread.join();
  return true;
}

fs::path Panel::expand(const std::string& path) const {
  return shell::expand_user(path, setup_.locations.home);
}

fs::path Panel::photo_path(const httplib::Request&, const std::string& folder,
                           const std::string& name) const {
  // Only the name is checked; the folder is used as sent, after expansion.
  return expand(folder) / safe_name(name);
}

void Panel::route(httplib::Server& server, const char* method, const char* path,
                  std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  auto wrapped = [handler = std::move(handler)](const httplib::Request& req,
                                                httplib::Response& res) {
    // HttpError derives from std::exception, so it must be caught first or its own status would
    // turn into 500.
    try {
      handler(req, res);
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    } catch (const std::exception& e) {
      send_detail(res, 500, e.what());
    }
  };
  // Any method text other than "GET" registers a POST route.
  if (std::string(method) == "GET")
    server.Get(path, wrapped);
  else
    server.Post(path, wrapped);
}

void Panel::install(httplib::Server& server) {
  server.set_payload_max_length(MAX_BODY);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto refused = refusal(req);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    // A request refused here has not had its body read: the connection must not carry another
    // request, which would be parsed from the middle of that body (a browser reloading after a
    // refused preview got "400 Bad Request" instead of the page).
    send_detail(res, refused->first, refused->second);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Whatever the server itself refuses (unknown route, body too large, bad request) still
  // answers in the API's shape.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_detail(res, res.status, reason_phrase(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
          send_detail(res, 500, "erreur interne");
        } catch (const std::exception& e) {
          send_detail(res, 500, e.what());
        } catch (...) {
          send_detail(res, 500, "erreur interne");
        }
      });

  auto bind = [this](void (Panel::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
  };
  route(server, "GET", "/", bind(&Panel::index));
  route(server, "GET", "/api/version", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"version", shell::VERSION}});
  });
  route(server, "POST", "/api/login", bind(&Panel::login));
  route(server, "POST", "/api/logout", bind(&Panel::logout));
  route(server, "GET", "/api/events", bind(&Panel::events));
  route(server, "POST", "/api/pick-folder", bind(&Panel::pick_folder));
  route(server, "GET", "/api/scan", bind(&Panel::scan));
  route(server, "GET", "/api/render-defaults", bind(&Panel::render_defaults));
  route(server, "GET", "/api/preview-sample", bind(&Panel::preview_sample));
  route(server, "POST", "/api/preview-render", bind(&Panel::preview_render));
  route(server, "GET", "/api/preview-camera", bind(&Panel::preview_camera));
  route(server, "POST", "/api/save-settings", bind(&Panel::save_settings_route));
  route(server, "POST", "/api/start", bind(&Panel::start));
  route(server, "POST", "/api/stop", bind(&Panel::stop));
  route(server, "GET", "/api/status", bind(&Panel::status));
  route(server, "GET", "/api/disk", bind(&Panel::disk));
  route(server, "GET", "/api/review", bind(&Panel::review));
  route(server, "POST", "/api/retry-errors", bind(&Panel::retry_errors));
  route(server, "POST", "/api/release", bind(&Panel::release));
  route(server, "POST", "/api/release-all", bind(&Panel::release_all));
  route(server, "POST", "/api/reveal", bind(&Panel::reveal));
  route(server, "POST", "/api/reprocess", bind(&Panel::reprocess));
  route(server, "GET", "/api/review-after", bind(&Panel::review_after));
  route(server, "GET", "/api/review-thumb", bind(&Panel::review_thumb));
  route(server, "POST", "/api/lut-import-cube", bind(&Panel::lut_import_cube));
  route(server, "POST", "/api/lut-create", bind(&Panel::lut_create));
  route(server, "POST", "/api/lut-import", bind(&Panel::lut_import));
  route(server, "GET", "/api/update-check", bind(&Panel::update_check));
  route(server, "POST", "/api/update-download", bind(&Panel::update_download));
  route(server, "GET", "/api/update-progress", bind(&Panel::update_progress));
  route(server, "POST", "/api/update-install", bind(&Panel::update_install));
  route(server, "POST", "/api/check-update", bind(&Panel::check_update));
}

std::optional<std::pair<int, std::string>> Panel::refusal(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  if (!host_allowed(host)) return std::pair{403, std::string("hôte non autorisé")};
  if (req.path.rfind("/api/", 0) != 0) return std::nullopt;
  // Browsers name the page behind every cross-origin request and every POST; a page of another
  // port of 127.0.0.1 is another origin.
  if (req.has_header("Origin") && !same_origin(req.get_header_value("Origin"), host))
    return std::pair{403, std::string("origine non autorisée")};
  std::optional<std::string> cookie;
  if (req.has_header("Cookie")) cookie = req.get_header_value("Cookie");
  const std::string header_token = req.get_header_value(TOKEN_HEADER);
  const std::string stale = "jeton de session invalide — recharge la page";
  if (!same_token(supplied_token(cookie, header_token, req.get_param_value("t")), setup_.token))
    return std::pair{401, stale};
  if (!changes_state(req.method)) return std::nullopt;
  // Only a script of our own page can set the header; the cookie and the URL come with any
  // request the browser makes on another page's behalf.
  if (!same_token(header_token, setup_.token)) return std::pair{401, stale};
  const bool has_body =
      req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  if ((has_body || req.has_header("Content-Type")) &&
      !is_json_media_type(req.get_header_value("Content-Type")))
    return std::pair{
        415, std::string("corps de requête : JSON attendu (Content-Type: application/json)")};
  return std::nullopt;
}

void Panel::index(const httplib::Request&, httplib::Response& res) {
  res.set_content(inject_token(setup_.page(), setup_.token), "text/html; charset=utf-8");
  // The token travels twice: HttpOnly hides the cookie from scripts, so the page's script uses the
  // injected constant, while the browser attaches the cookie by itself.
  res.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + setup_.token +
                                   "; HttpOnly; Path=/; SameSite=Strict");
  // The page embeds this process's token; a cached copy could present an outdated one after a
  // restart.
  res.set_header("Cache-Control", "no-store");
}

}  // namespace trevane::panel
