// Runs of the agent inside the application: start (checks, settings saved as the new defaults,
// the agent launched on its own thread), stop (the agent's flag; it ends by itself) and the
// status the page polls. Start holds the panel lock from its check for an active run to the
// launch, so of two concurrent starts exactly one launches.
#include <ctime>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "service/kovira_api.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  const fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

void Panel::start(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string watch_text = body.required_text("watch");
  const auto out_text = body.optional_text("out");
  const std::int64_t event_id = body.required_integer("event_id");
  const auto options = body.object("options");
  const auto lut = body.optional_text("lut");
  const double lut_strength = body.number("lut_strength", 1.0);
  const bool once = body.boolean("once", true);
  const bool dry_run = body.boolean("dry_run", false);

  std::lock_guard guard(lock_);
  if (running()) throw HttpError(409, "Un envoi est déjà en cours");
  const auto account = account_.load();
  if (!account && !dry_run) throw HttpError(401, "Connecte-toi d'abord");
  if (trimmed(watch_text).empty())
    throw HttpError(400, "Choisis d'abord un dossier de photos (étape 2).");
  const fs::path watch = expand(trimmed(watch_text));
  std::error_code ec;
  if (!fs::is_directory(watch, ec)) throw HttpError(400, "Dossier introuvable : " + watch.string());
  if (!dry_run && event_id == 0)
    throw HttpError(400, "Choisis un event de destination (étape 2).");
  const std::string out_trimmed = trimmed(out_text.value_or(""));
  const fs::path out = out_trimmed.empty() ? agent::default_out_dir(watch) : expand(out_trimmed);
  if (resolved(out) == resolved(watch))
    throw HttpError(400,
                    "Le dossier d'export ne peut pas être le dossier des photos (il doit rester "
                    "propre).");
  const auto opts = options_from_request(options, lut, lut_strength);

  save_settings(opts);
  logs_.clear();

  // The previous run has finished (checked above); its thread only needs collecting.
  if (auto previous = run_.load(); previous && previous->thread.joinable()) previous->thread.join();

  agent::AgentConfig cfg;
  cfg.watch = watch;
  cfg.event_id = event_id;
  cfg.opts = opts;
  cfg.once = once;
  cfg.out_dir = out;
  cfg.db_path = setup_.locations.session_db(watch, true);
  if (!dry_run) cfg.client = account->client;
  cfg.scan_interval = setup_.scan_interval;
  cfg.batch_interval = setup_.batch_interval;

  auto run = std::make_shared<Run>();
  run->agent = std::make_shared<agent::Agent>(std::move(cfg), *setup_.desktop);
  run->record = {{"event_id", event_id}, {"watch", watch.string()}, {"out", out.string()},
                 {"dry_run", dry_run},   {"once", once},            {"started", clock_text()}};
  run->thread = std::thread([run] {
    int code = 1;
    try {
      code = run->agent->run();
    } catch (const std::exception& e) {
      agent::log(std::string("✗ ARRÊT : ") + e.what());
    }
    run->exit = code;
    run->finished = true;
  });
  run_.store(run);
  send_json(res, {{"started", true}});
}

void Panel::stop(const httplib::Request&, httplib::Response& res) {
  if (const auto run = run_.load()) run->agent->request_stop();
  send_json(res, {{"stopping", true}});
}

void Panel::status(const httplib::Request&, httplib::Response& res) {
  const auto account = account_.load();
  const auto run = run_.load();
  ojson counts = ojson::object();
  ojson last_run = ojson::object();
  if (run) {
    try {
      for (const auto& [status, n] : run->agent->store().counts())
        counts[agent::status_text(status)] = n;
    } catch (const std::exception&) {
      counts = ojson::object();
    }
    last_run = run->record;
    const int exit = run->exit.load();
    last_run["exit"] = exit == INT_MIN ? ojson(nullptr) : ojson(exit);
  }
  send_json(res, {{"connected", account != nullptr},
                  {"email", account ? ojson(account->email) : ojson(nullptr)},
                  {"running", run && !run->finished.load()},
                  {"counts", counts},
                  {"logs", logs_.last(120)},
                  {"last_run", last_run}});
}

}  // namespace trevane::panel
