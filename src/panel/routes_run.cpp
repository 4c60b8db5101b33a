// Runs of the agent inside the application: start (checks, settings saved as the new defaults,
// the agent launched on its own thread), stop (the agent's flag; it ends by itself) and the
// status the page polls. Start holds the panel lock from its check for an active run to the
// launch, so of two concurrent starts exactly one launches.
#include <algorithm>
#include <ctime>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "develop/image_io.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "service/kovira_api.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;

namespace {

// Brings different spellings of a folder to one form for comparison: "/p/in/../in" and a symbolic
// link to "/p/in" both give "/p/in". The path need not exist yet. If it cannot be resolved, the
// result is only tidied as text and links are not followed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  const fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

// An event as the page reads it: only the figures its kind carries are written.
ojson event_json(const agent::RunEvent& e) {
  const agent::EventDetail& d = e.detail;
  ojson detail = ojson::object();
  const auto put = [&detail](const char* key, const auto& value) {
    if (value) detail[key] = *value;
  };
  put("seconds", d.seconds);
  put("crop", d.crop);
  put("angle", d.angle);
  put("sharpness", d.sharpness);
  put("threshold", d.threshold);
  put("try", d.try_no);
  put("delay", d.delay);
  put("network", d.network);
  put("photo_id", d.photo_id);
  put("count", d.count);
  put("stage", d.stage);
  put("message", d.message);
  put("same_as", d.same_as);
  put("final", d.final);
  if (d.counts)
    detail["counts"] = {{agent::status_text(agent::PhotoStatus::pending), d.counts->pending},
                        {agent::status_text(agent::PhotoStatus::developed), d.counts->developed},
                        {agent::status_text(agent::PhotoStatus::uploaded), d.counts->uploaded},
                        {agent::status_text(agent::PhotoStatus::processed), d.counts->processed},
                        {"errors", d.counts->errors},
                        {"blurred", d.counts->blurred},
                        {"duplicates", d.counts->duplicates},
                        {"received", d.counts->received}};
  return {{"time", e.time},
          {"kind", agent::kind_name(e.kind)},
          {"photo", e.photo},
          {"detail", std::move(detail)},
          {"text", agent::event_text(e)}};
}

// Photos of the folder the scan would count, by the same rule (no hidden, no "_", images only).
int photos_in(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code st;
    if (!name.empty() && name[0] != '.' && name[0] != '_' && develop::is_image(it->path()) &&
        fs::is_regular_file(it->path(), st))
      ++n;
  }
  return n;
}

// What a run leaves undone: its rows still waiting, and the photos of the folder it never took
// in (stopped before they were seen whole). Rows of files deleted since may hide a few of the
// latter; never more than there are.
int unsent_after(agent::Agent& agent, const fs::path& watch, bool dry_run) {
  int rows = 0, waiting = 0;
  for (const auto& [status, n] : agent.store().counts()) {
    rows += n;
    using agent::PhotoStatus;
    const bool on_its_way =
        status == PhotoStatus::developed || status == PhotoStatus::unconfirmed;
    if (status == PhotoStatus::pending || (!dry_run && on_its_way)) waiting += n;
  }
  return waiting + std::max(0, photos_in(watch) - rows);
}

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a local structure, whereas localtime shares a static one between threads.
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
  if (!dry_run && event_id == 0) throw HttpError(400, "Choisis un event de destination (étape 2).");
  const std::string out_trimmed = trimmed(out_text.value_or(""));
  const fs::path out = out_trimmed.empty() ? agent::default_out_dir(watch) : expand(out_trimmed);
  if (resolved(out) == resolved(watch))
    throw HttpError(400,
                    "Le dossier d'export ne peut pas être le dossier des photos (il doit rester "
                    "propre).");
  const auto opts = options_from_request(options, lut, lut_strength);

  save_settings(opts);
  logs_.clear();
  events_.clear();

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
  if (setup_.develop_time_limit) cfg.develop_time_limit = *setup_.develop_time_limit;

  auto run = std::make_shared<Run>();
  run->agent = std::make_shared<agent::Agent>(std::move(cfg), *setup_.desktop);
  run->record = {{"event_id", event_id}, {"watch", watch.string()},
                 {"out", out.string()},  {"dry_run", dry_run},
                 {"once", once},         {"started", clock_text()}};
  run->thread = std::thread([run, watch, dry_run] {
    int code = 1;
    try {
      code = run->agent->run();
    } catch (const std::exception& e) {
      agent::log(std::string("✗ ARRÊT : ") + e.what());
      run->failure = e.what();
    }
    try {
      run->unsent = unsent_after(*run->agent, watch, dry_run);
    } catch (const std::exception&) {
      // The end card falls back on the counts.
    }
    run->exit = code;
    run->finished = true;
  });
  run_.store(run);
  send_json(res, {{"started", true}});
}

void Panel::stop(const httplib::Request&, httplib::Response& res) {
  // Only asks the agent to stop and answers at once, without waiting for it or taking the panel
  // lock. With no run the answer is the same.
  if (const auto run = run_.load()) run->agent->request_stop();
  send_json(res, {{"stopping", true}});
}

void Panel::status(const httplib::Request&, httplib::Response& res) {
  const auto account = account_.load();
  const auto run = run_.load();
  ojson counts = ojson::object();
  ojson last_run = ojson::object();
  ojson current = {{"developing", ojson::array()}, {"uploading", ojson::array()}};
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
    // Asked from any tab: every page tells the same end of the run.
    last_run["stopped"] = run->agent->stop_requested();
    if (run->finished.load() && !run->failure.empty()) last_run["failure"] = run->failure;
    if (run->finished.load() && run->unsent.load() >= 0) last_run["unsent"] = run->unsent.load();
    if (!run->finished.load()) {
      const auto now = run->agent->current();
      current = {{"developing", now.developing}, {"uploading", now.uploading}};
    }
  }
  ojson events = ojson::array();
  for (const auto& e : events_.last(EventRing::CAPACITY)) events.push_back(event_json(e));
  send_json(res, {{"connected", account != nullptr},
                  {"email", account ? ojson(account->email) : ojson(nullptr)},
                  {"running", run && !run->finished.load()},
                  {"counts", counts},
                  {"logs", logs_.last(120)},
                  {"events", std::move(events)},
                  {"current", std::move(current)},
                  {"last_run", last_run}});
}

}  // namespace trevane::panel
