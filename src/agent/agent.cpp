#include "agent/agent.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "agent/log.hpp"
#include "base/clock.hpp"
#include "develop/image_io.hpp"
#include "framing/develop_file.hpp"
#include "service/http_session.hpp"
#include "service/kovira_api.hpp"
#include "shell/desktop.hpp"
#include "shell/update.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {

using base::now_epoch;

using base::now_monotonic;

std::string file_name(const std::string& src) {
  return fs::path(src).filename().string();
}

}  // namespace

// The leading underscore matters: both folder walks skip such names, and neither descends into
// subfolders, so exports are not taken for new photos.
fs::path default_out_dir(const fs::path& watch) {
  return watch / "_developed";
}

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest digits that read back to v, then Python's layout: fixed notation for decimal
  // exponents from -4 to 15, scientific outside, and always a fractional part.
  char buf[40];
  // Precision 16 means 17 significant digits, enough to bring back any double, so the loop always
  // ends with a faithful text. 0.1 already stops at precision 0, with "1e-01".
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  const std::string sci = buf;
  const auto epos = sci.find('e');
  const int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c >= '0' && c <= '9') digits += c;
  const std::string sign = v < 0 ? "-" : "";
  // 1e16 gives "1e+16" and 0.00001 gives "1e-05"; a single digit gets no decimal point here.
  if (exp10 < -4 || exp10 >= 16) {
    std::string m = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return sign + m + e;
  }
  // 0.05 has the digit "5" and exponent -2: one zero goes after the point, giving "0.05".
  if (exp10 < 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
  // 1500 has digits "15" and exponent 3, so the integer part is 4 long and is padded to "1500.0".
  // 12.5 has "125" and exponent 1, and is split after 2 digits.
  const auto int_len = static_cast<std::size_t>(exp10) + 1;
  if (digits.size() <= int_len)
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

Agent::Agent(AgentConfig config, shell::Desktop& desktop)
    : cfg_(std::move(config)),
      desktop_(desktop),
      out_dir_(cfg_.out_dir ? *cfg_.out_dir : default_out_dir(cfg_.watch)),
      store_(std::make_unique<Store>(cfg_.db_path)),
      dev_workers_(std::make_unique<DevelopWorkers>(cfg_.develop_worker, cfg_.develop_time_limit,
                                                    DEV_WORKERS)),
      // Every outstanding develop task has a thread: while one photo's task checks its copies
      // and records its result, the worker it used already develops the next one.
      dev_pool_(std::make_unique<WorkerPool>(
          cfg_.develop_in_process ? DEV_WORKERS : DEV_WORKERS + DEV_QUEUED, "dev")),
      up_pool_(cfg_.client ? std::make_unique<WorkerPool>(UPLOAD_WORKERS, "up") : nullptr) {}

// Workers are joined before the store closes: their running tasks still write to it.
Agent::~Agent() {
  abandon_ = true;
  dev_workers_->stop_all();
  dev_pool_.reset();
  up_pool_.reset();
  if (analysis_thread_.joinable()) analysis_thread_.join();
  if (connect_thread_.joinable()) connect_thread_.join();
}

void Agent::request_stop() {
  {
    // The flag changes under the mutex the sleeper waits with. Set outside it, it could fall
    // between the sleeper's test and its wait, and the wake-up would be lost.
    std::lock_guard guard(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
}

// True when the whole time has passed, false when a stop or a broken store ended the wait.
bool Agent::sleep_unless_stopped(double seconds) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [this] { return stop_.load() || store_broken_.load(); });
}

void Agent::wake() {
  {
    std::lock_guard guard(stop_mutex_);
    woken_ = true;
  }
  stop_cv_.notify_all();
}

void Agent::wait_for_wake(double seconds) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                    [this] { return woken_ || stop_.load() || store_broken_.load(); });
  woken_ = false;
}

// Noted by the upload task before it ends; its end wakes the loop, which then waits for the
// earliest retry.
void Agent::retry_due_at(double when) {
  std::lock_guard guard(stop_mutex_);
  retries_.insert(when);
}

double Agent::seconds_to_next_due(double last_scan, double last_summary, double last_batch) {
  const double t = now_monotonic();
  double due = std::min(last_scan + cfg_.scan_interval, last_summary + SUMMARY_INTERVAL);
  if (cfg_.client && !analysis_running_) due = std::min(due, last_batch + cfg_.batch_interval);
  if (dev_paused_until_ > t) due = std::min(due, dev_paused_until_.load());
  std::lock_guard guard(stop_mutex_);
  // Retries that came due are claimed by this pass; the claim itself reads `next_try`.
  while (!retries_.empty() && *retries_.begin() <= t) retries_.erase(retries_.begin());
  if (!retries_.empty()) due = std::min(due, *retries_.begin());
  return due - t;
}

int Agent::scan_once() {
  // The watch is lost when the folder goes away; the scan that sees it back arms it again.
  if (watch_) watch_->arm();
  std::error_code ec;
  fs::directory_iterator it(cfg_.watch, ec);
  if (ec) return 0;  // folder unmounted or removed: wait for it to come back
  const double t = now_monotonic();
  std::unordered_map<std::string, Sighting> current;
  current.reserve(seen_.size() + 16);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.' || name[0] == '_' || !develop::is_image(p)) continue;
    // One stat per file (following links, so a link to a regular file counts); a file that
    // vanished since the listing simply fails it.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::string src = (cfg_.watch / name).string();
    // Seen being written and not yet closed: however long its writer pauses, it is not finished.
    if (watch_ && !known_.count(src) && watch_->being_written(name)) continue;
    Sighting now{static_cast<std::uintmax_t>(st.st_size), mtime_ns, t, false};
    if (auto prev = seen_.find(src); prev != seen_.end() && prev->second.size == now.size &&
                                     prev->second.mtime_ns == now.mtime_ns) {
      now.since = prev->second.since;
      now.seen_before = true;
    }
    current[src] = now;
  }
  // Stable files not yet known to have a row, in name order so the log reads naturally. A path
  // in the table stays there, so once known it needs no statement at every scan.
  std::vector<std::pair<std::string, std::uintmax_t>> stable;
  for (const auto& [src, sight] : current) {
    if (sight.size == 0 || !sight.seen_before || t - sight.since < cfg_.scan_interval ||
        known_.count(src))
      continue;
    stable.emplace_back(src, sight.size);
  }
  std::sort(stable.begin(), stable.end());
  std::vector<std::pair<std::string, std::int64_t>> rows;
  rows.reserve(stable.size());
  for (const auto& [src, size] : stable) rows.emplace_back(src, static_cast<std::int64_t>(size));
  const std::vector<bool> fresh = store_->add_detected(rows);
  int added = 0;
  for (std::size_t k = 0; k < stable.size(); ++k) {
    if (fresh[k]) {
      ++added;
      emit({0, EventKind::detected, file_name(stable[k].first), {}});
    }
    known_.insert(stable[k].first);
  }
  last_scan_candidates_ = static_cast<int>(current.size());
  seen_ = std::move(current);
  retake_changed_failures(t);
  settle_held_failures(false);
  return added;
}

int Agent::intake_finished() {
  if (!watch_) return 0;
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (const auto& name : watch_->take_finished()) {
    const fs::path p = cfg_.watch / name;
    if (name[0] == '.' || name[0] == '_' || !develop::is_image(p) || known_.count(p.string()))
      continue;
    // Gone again, replaced by something else, or closed empty (a later write reports it again).
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    rows.emplace_back(p.string(), static_cast<std::int64_t>(st.st_size));
  }
  if (rows.empty()) return 0;
  const std::vector<bool> fresh = store_->add_detected(rows);
  int added = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (fresh[k]) {
      ++added;
      emit({0, EventKind::detected, file_name(rows[k].first), {}});
    }
    known_.insert(rows[k].first);
  }
  return added;
}

std::vector<std::string> Agent::claim(PhotoStatus from_status, int limit, bool respect_next_try) {
  std::lock_guard guard(inflight_lock_);
  const auto fetch = static_cast<std::int64_t>(limit) + static_cast<std::int64_t>(inflight_.size());
  std::vector<std::string> out;
  for (auto& src : store_->sources_in(
           from_status, fetch, respect_next_try ? std::optional(now_epoch()) : std::nullopt)) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (inflight_.insert(src).second) out.push_back(std::move(src));
  }
  return out;
}

// The row's status is untouched, so the source can be claimed again at once.
void Agent::release(const std::string& src) {
  std::lock_guard guard(inflight_lock_);
  inflight_.erase(src);
}

void Agent::notify_first_error(const std::string& what) {
  // The exchange lets just one thread through, even when several photos fail together; later
  // errors appear in the log alone.
  if (error_notified_.exchange(true)) return;
  desktop_.notify("⚠ Première erreur", what + " — regarde la revue.", "Basso");
}

void Agent::store_failed(const std::exception& e) {
  {
    // Called from worker threads. The first message wins and is stored before store_broken_ is
    // raised, because run_loop dereferences it as soon as it sees that flag.
    std::lock_guard guard(store_failure_lock_);
    if (store_failure_) return;
    store_failure_ = e.what();
  }
  log(std::string("✗ ERREUR ") + e.what() + " — l'agent s'arrête");
  {
    std::lock_guard guard(stop_mutex_);
    store_broken_ = true;
  }
  stop_cv_.notify_all();
}

// SQLite goes on writing to the deleted file without a word, and the next run, finding no
// database, would take every photo already sent for one the event held before.
void Agent::warn_if_session_database_gone() {
  if (database_gone_said_ || !store_->file_gone()) return;
  database_gone_said_ = true;
  log("⚠ base de session " + store_->path().string() +
      " supprimée pendant la session : l'état des photos n'est plus gardé, la prochaine session "
      "prendra les photos déjà envoyées pour des doublons");
}

SummaryCounts Agent::summary_counts() {
  const auto c = store_->counts();
  SummaryCounts s;
  s.pending = count_of(c, PhotoStatus::pending);
  // A photo sent without an answer yet is still on its way up.
  s.developed = count_of(c, PhotoStatus::developed) + count_of(c, PhotoStatus::unconfirmed);
  s.uploaded = count_of(c, PhotoStatus::uploaded);
  s.processed = count_of(c, PhotoStatus::processed);
  s.errors = count_of(c, PhotoStatus::error_dev) + count_of(c, PhotoStatus::error_upload);
  s.blurred = count_of(c, PhotoStatus::flagged_blurry);
  s.duplicates = count_of(c, PhotoStatus::skipped_duplicate);
  s.received = count_of(c, PhotoStatus::received_without_id);
  return s;
}

std::string Agent::summary() {
  return summary_text(summary_counts());
}

void Agent::emit_summary(bool final) {
  RunEvent e{0, EventKind::summary, {}, {}};
  e.detail.counts = summary_counts();
  if (final) e.detail.final = true;
  emit(std::move(e));
}

bool Agent::everything_done() {
  const auto c = store_->counts();
  // Without an upload stage photos stay "developed": that is the end state of a dry run.
  int left = count_of(c, PhotoStatus::pending);
  if (cfg_.client)
    left += count_of(c, PhotoStatus::developed) + count_of(c, PhotoStatus::unconfirmed) +
            count_of(c, PhotoStatus::uploaded);
  {
    std::lock_guard guard(inflight_lock_);
    left += static_cast<int>(inflight_.size());
  }
  return left == 0 && !failure_may_be_retaken();
}

int Agent::run() {
  // Lives exactly as long as the loop, including when run_loop throws.
  shell::KeepAwake awake(desktop_);
  return run_loop();
}

int Agent::run_loop() {
  // The run's own calls (sign-in, event check, de-duplication) serve nothing once a stop is asked.
  service::http::CancelScope cancel_on_stop(stop_);
  if (store_->found_emptied())
    log("⚠ base de session " + store_->path().string() +
        " vide (0 octet) : l'état des photos repart de zéro, celles du dossier seront traitées à "
        "nouveau");
  fs::create_directories(out_dir_);
  remove_abandoned_temporaries(out_dir_);
  {
    std::lock_guard guard(failed_lock_);
    failed_tries_ = store_->failed_tries();
  }
  if (cfg_.client) {
    try {
      online_ = connect_to_service();
      if (!online_) start_reconnecting();
    } catch (const service::Cancelled&) {
      emit_summary(true);
      return 0;
    }
  } else {
    log("Mode --dry-run : développement seul, aucun upload");
  }

  // Watching before the first scan: a file closed from now on needs no stability wait, and one
  // already in the folder is judged by the scans as before.
  watch_ = std::make_unique<FolderWatch>(cfg_.watch, [this] { wake(); });
  scan_once();
  if (last_scan_candidates_ > 0)
    develop_ahead_during(cfg_.scan_interval);
  else
    sleep_unless_stopped(0.1);
  intake_finished();
  scan_once();
  if (online_) dedup_against_server();

  double last_scan = -1e18, last_summary = -1e18, last_batch = -1e18, last_pass = -1e18;
  while (!stop_ && !store_broken_) {
    if (const double gap = last_pass + MIN_PASS_GAP - now_monotonic(); gap > 0)
      sleep_unless_stopped(gap);
    const double t = now_monotonic();
    last_pass = t;
    intake_finished();
    if (t - last_scan >= cfg_.scan_interval) {
      scan_once();
      warn_if_session_database_gone();
      last_scan = t;
    }
    if (t >= dev_paused_until_)
      submit_claimed(PhotoStatus::pending, DEV_WORKERS, false, *dev_pool_, dev_active_,
                     [this](const std::string& src) { dev_task(src); });
    if (cfg_.client && !online_) take_reconnection();
    if (service_refused_) break;
    if (cfg_.client && online_) {
      for (const PhotoStatus waiting : {PhotoStatus::developed, PhotoStatus::unconfirmed})
        submit_claimed(waiting, UPLOAD_WORKERS, true, *up_pool_, up_active_,
                       [this](const std::string& src) { upload_task(src); });
      start_analysis_if_due(last_batch);
    }
    if (now_monotonic() - last_summary >= SUMMARY_INTERVAL) {
      emit_summary(false);
      last_summary = now_monotonic();
    }
    if (cfg_.once && everything_done()) break;
    if (cfg_.once && analysis_failures_ >= 3 && only_uploaded_or_terminal()) {
      log("⚠ uploads terminés mais worker IA indisponible — relance l'analyse depuis le "
          "dashboard, ou relance l'agent plus tard");
      break;
    }
    wait_for_wake(seconds_to_next_due(last_scan, last_summary, last_batch));
  }
  // The agent outlives its run (the panel keeps it for its counts): nothing is watched any more.
  watch_.reset();

  dev_pool_->shutdown();
  if (up_pool_) up_pool_->shutdown();
  finish_running_work(5.0);
  drop_developed_ahead();
  if (connect_thread_.joinable()) connect_thread_.join();
  if (store_broken_) {
    std::lock_guard guard(store_failure_lock_);
    throw StoreError(*store_failure_);
  }
  if (fatal_service_) std::rethrow_exception(fatal_service_);
  if (cfg_.client && online_ && !stop_) {
    try {
      while (count_of(store_->counts(), PhotoStatus::uploaded) > 0 && trigger_analysis()) {
      }
    } catch (const service::Cancelled&) {
      // Stopped while draining: the rows stay "uploaded" for the next run.
    }
  }
  // Again at the end: a worker of a killed run may still have been dying (flushing its file) when
  // this run started, so its temporary file outlived the first sweep.
  remove_abandoned_temporaries(out_dir_);
  settle_held_failures(true);  // as far as this run saw, they stand
  emit_summary(true);
  const auto c = store_->counts();
  const int errors = count_of(c, PhotoStatus::error_dev) + count_of(c, PhotoStatus::error_upload);
  if (!stop_) {
    if (errors)
      desktop_.notify(
          "Terminé avec " + std::to_string(errors) + " erreur(s)",
          std::to_string(count_of(c, PhotoStatus::processed)) + " en vente — voir la revue.",
          "Basso");
    else if (cfg_.client)
      desktop_.notify("Terminé ✓",
                      std::to_string(count_of(c, PhotoStatus::processed)) + " photo(s) en vente");
    else
      desktop_.notify("Test terminé ✓",
                      std::to_string(count_of(c, PhotoStatus::developed)) + " photo(s) prêtes");
  }
  return errors ? 1 : 0;
}

void Agent::submit_claimed(PhotoStatus status, int workers, bool respect_next_try, WorkerPool& pool,
                           int& active, const std::function<void(const std::string&)>& task) {
  int slots;
  {
    std::lock_guard guard(inflight_lock_);
    slots = std::max(0, workers + 2 - active);
  }
  for (const auto& src : claim(status, slots, respect_next_try)) {
    {
      std::lock_guard guard(inflight_lock_);
      ++active;
      if (&active == &dev_active_) peak_dev_ = std::max(peak_dev_.load(), dev_active_);
    }
    // The task's end frees a slot and may hand work to the next stage: the loop claims at once.
    if (!pool.submit([this, task, src] {
          {
            service::http::CancelScope cancel_at_end(abandon_);
            task(src);
          }
          wake();
        }))
      release(src);
  }
}

bool Agent::only_uploaded_or_terminal() {
  for (const auto& [status, n] : store_->counts())
    if (n > 0 && status != PhotoStatus::uploaded && !is_terminal(status)) return false;
  std::lock_guard guard(inflight_lock_);
  return inflight_.empty();
}

}  // namespace trevane::agent
