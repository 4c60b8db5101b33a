// The update routes behind the page's banner: the feed check, the background download of the new
// package with its progress, and handing the finished package to the desktop's installer.
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "shell/desktop.hpp"
#include "shell/updater.hpp"

namespace trevane::panel {

namespace {

ojson check_json(const shell::UpdateCheck& c) {
  if (!c.update) {
    ojson out = {{"update", false}, {"current", c.current}};
    if (!c.unchecked.empty()) out["unchecked"] = c.unchecked;
    return out;
  }
  return {{"update", true}, {"current", c.current}, {"latest", c.latest}, {"url", c.url},
          {"deb", c.deb},   {"sha256", c.sha256},   {"notes", c.notes}};
}

ojson state_json(const shell::DownloadState& s) {
  ojson out = {{"state", s.state}, {"pct", s.pct}, {"msg", s.msg}};
  out["path"] = s.path ? ojson(*s.path) : ojson(nullptr);
  out["version"] = s.version ? ojson(*s.version) : ojson(nullptr);
  return out;
}

}  // namespace

void Panel::update_check(const httplib::Request& req, httplib::Response& res) {
  send_json(res, check_json(updater_->check(req.get_param_value("retry") == "1")));
}

void Panel::update_download(const httplib::Request&, httplib::Response& res) {
  const auto state = updater_->start_download();
  if (!state) {
    send_json(res, {{"state", "idle"}, {"msg", "À jour"}, {"pct", 0}});
    return;
  }
  send_json(res, state_json(*state));
}

void Panel::update_progress(const httplib::Request&, httplib::Response& res) {
  send_json(res, state_json(updater_->progress()));
}

void Panel::update_install(const httplib::Request&, httplib::Response& res) {
  const auto package = updater_->ready_package();
  if (!package) throw HttpError(400, "Aucune mise à jour téléchargée");
  // The desktop's default application for a .deb is the system's package installer.
  setup_.desktop->open(*package);
  send_json(res, {{"ok", true}});
}

void Panel::check_update(const httplib::Request&, httplib::Response& res) {
  try {
    const bool started = shell::check_for_updates_now();
    send_json(res, {{"ok", started}, {"bundle", started}});
  } catch (const std::exception& e) {
    send_json(res, {{"ok", false}, {"error", e.what()}});
  }
}

}  // namespace trevane::panel
