// The stages that need the service: de-duplication against the event at the start of a run,
// uploads with exponential back-off, and the analysis trigger in batches. Network and server
// failures only make photos wait; fatal refusals and the tenth failed try end in "error_upload".
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "develop/image_io.hpp"
#include "develop/resample.hpp"
#include "service/http_session.hpp"
#include "service/kovira_api.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {
using base::now_epoch;

// The service speaks JSON, whose texts are UTF-8: a file name with other bytes (copied from an
// old card or another system) cannot be named to it at all.
using base::valid_utf8;
}  // namespace

std::optional<std::vector<std::uint8_t>> make_thumbnail(const fs::path& jpeg,
                                                        std::string* failure) {
  try {
    const auto bytes = develop::read_file(jpeg);
    develop::Decoded8 d = develop::decode_flat(bytes);
    const develop::Image8 small = develop::fit_within(d.image, 500, develop::Filter::lanczos);
    return develop::encode_webp(small, 80.0f);
  } catch (const develop::ImageError& e) {
    // A file that is gone fails its upload too, which says so: said once, not twice.
    if (failure && e.code() != base::ErrorCode::not_found) *failure = e.what();
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
  } catch (...) {
    if (failure) *failure = "erreur inconnue";
  }
  return std::nullopt;
}

void Agent::dedup_against_server() {
  if (!cfg_.client) return;
  // Developed rows too: earlier versions left a photo whose upload reached the service just
  // before a crash "developed", and sending it again would put it on sale twice. (A try of this
  // version is marked unconfirmed before the photo leaves; the upload stage asks about those.)
  const auto rows = store_->sources_without_photo_id();
  if (rows.empty()) return;
  // Asked under the name the upload would have sent. Every source of a name is skipped with it:
  // sources sharing a stem are one photo.
  std::map<std::string, std::vector<std::string>> by_name;
  std::vector<std::string> names;
  for (const auto& src : rows) {
    const std::string name = service::service_name(src);
    if (!valid_utf8(name)) continue;  // cannot be on the event; its upload says why
    auto& sources = by_name[name];
    if (sources.empty()) names.push_back(name);
    sources.push_back(src);
  }
  if (names.empty()) return;
  std::set<std::string> held;
  try {
    held = cfg_.client->check_duplicates(cfg_.event_id, names);
  } catch (const service::Cancelled&) {
    return;  // stopped: the loop will not run
  } catch (const service::ApiError& e) {
    log("⚠ check-duplicates impossible (" + e.detail + ") — dédup locale seule");
    return;
  } catch (const std::exception& e) {
    log(std::string("⚠ check-duplicates impossible (") + e.what() + ") — dédup locale seule");
    return;
  }
  for (const auto& name : held) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;
    for (const auto& src : it->second) {
      store_->skip_duplicate(src);
      emit({0, EventKind::skipped, fs::path(src).filename().string(), {}});
    }
  }
}

// One failed try of an upload, whatever failed: counted, delayed by the back-off, logged once,
// and given up at the tenth try or at once when the service refused for good. Without a bound a
// photo whose upload fails before any service error (an answer the client cannot read, a
// developed file that vanished) is claimed again at every tick: uploaded dozens of times, or a
// log line every 0.3 s. A try that may have reached the service keeps the photo "unconfirmed",
// due no earlier than `failure.ask_after`: the event is asked for it before it is sent again.
void Agent::record_failed_upload(const std::string& src, const std::string& name,
                                 std::int64_t attempts, const UploadFailure& failure) {
  const std::string detail = cut_chars(failure.detail, 300);
  if (failure.fatal || attempts + 1 >= MAX_ATTEMPTS) {
    store_->fail_upload(src, detail, failure.may_have_arrived);
    RunEvent failed{0, EventKind::error, fs::path(src).filename().string(), {}};
    failed.detail.stage = "upload";
    failed.detail.message = failure.detail;
    emit(std::move(failed));
    notify_first_error(name);
    return;
  }
  const double now = now_epoch();
  double delay = std::min(cfg_.backoff_base * std::pow(2.0, static_cast<double>(attempts)),
                          60.0 * cfg_.backoff_base);
  if (failure.may_have_arrived) {
    delay = std::max(delay, failure.ask_after - now);
    store_->delay_unconfirmed(src, attempts + 1, now + delay, detail);
  } else {
    store_->delay_upload(src, attempts + 1, now + delay, detail);
  }
  retry_due_at(base::now_monotonic() + delay + 0.01);
  // `network` false: not the connection's fault, so the page does not call it unstable.
  RunEvent retry{0, EventKind::retry, fs::path(src).filename().string(), {}};
  retry.detail.try_no = attempts + 1;
  retry.detail.delay = delay;
  retry.detail.network = failure.from_service;
  retry.detail.message = failure.detail;
  emit(std::move(retry));
}

// Whether the event holds the photo, asked before a try that could send it a second time: after
// an unconfirmed try, or any earlier failed one. A failure to ask is a failed try of its own.
std::optional<bool> Agent::on_the_event(const std::string& src, const std::string& name,
                                        const Store::UploadRow& row) {
  try {
    return cfg_.client->check_duplicates(cfg_.event_id, {name}).count(name) > 0;
  } catch (const service::ApiError& e) {
    record_failed_upload(src, name, row.attempts,
                         {e.detail, false, true, row.status == PhotoStatus::unconfirmed, 0});
  } catch (const service::UnreadableAnswer& e) {
    record_failed_upload(src, name, row.attempts,
                         {e.what(), false, true, row.status == PhotoStatus::unconfirmed, 0});
  }
  return std::nullopt;
}

// One try: written down as unconfirmed before the photo leaves, so that whatever happens to the
// answer (lost, unreadable, a kill of this program) nothing sends it again before the event was
// asked for it, late enough for a slow service to have stored it.
void Agent::send_photo(const std::string& src, const std::string& name, const fs::path& out,
                       std::int64_t attempts) {
  // Emptied or cut short since it was developed (a full disk, a power cut, an editor): it would
  // go on sale without thumbnails as a broken file. Developed again, it leaves whole.
  // A file that is gone is left to the upload's own failure (counted, then given up).
  std::error_code gone;
  if (fs::exists(out, gone) && !develop::is_whole_jpeg(out)) {
    store_->develop_again(src, INCOMPLETE_EXPORT_TEXT);
    emit({0, EventKind::redeveloped, fs::path(src).filename().string(), {}});
    return;
  }
  const double started = now_epoch();
  const double ask_after = started + 2.0 * cfg_.client->upload_read_timeout();
  store_->start_upload_try(src, ask_after);
  try {
    // The photo leaves without its thumbnail rather than not at all; the log says so.
    std::string thumb_failure;
    const auto thumb = make_thumbnail(out, &thumb_failure);
    if (!thumb && !thumb_failure.empty())
      log("⚠ " + name + " : vignette impossible (" + thumb_failure + ") — envoi sans vignette");
    const std::int64_t id = cfg_.client->upload_photo(cfg_.event_id, out, thumb, name);
    store_->set_uploaded(src, id);
    RunEvent sent{0, EventKind::uploaded, fs::path(src).filename().string(), {}};
    sent.detail.photo_id = id;
    emit(std::move(sent));
  } catch (const service::Cancelled&) {
    // Stopped: the row stays unconfirmed and the next run asks the event before sending again.
    log("⚠ upload " + name + " interrompu par l'arrêt — repris au prochain lancement");
  } catch (const service::ApiError& e) {
    record_failed_upload(
        src, name, attempts,
        {e.detail, e.fatal, true, e.may_have_arrived, e.status == 0 ? ask_after : 0.0});
  } catch (const service::UnreadableAnswer& e) {
    // An answer came, so the service is done with the request; whether it kept the photo is
    // not known.
    record_failed_upload(src, name, attempts, {e.what(), false, true, true, 0.0});
  } catch (const StoreError&) {
    throw;
  } catch (const std::exception& e) {
    // Failed here before anything was sent (the developed file unreadable).
    record_failed_upload(src, name, attempts, {e.what(), false, false, false, 0.0});
  }
}

void Agent::upload_task(const std::string& src) {
  try {
    if (const auto row = store_->upload_row(src)) {
      const fs::path out = row->out;
      const std::string name = service::service_name(out);
      if (!valid_utf8(name)) {
        // Nothing the service could answer would change: fail this photo alone, once.
        record_failed_upload(
            src, name, row->attempts,
            {"nom de fichier illisible pour le service (caractères non UTF-8) : renomme la photo",
             true, false, false, 0.0});
      } else {
        const CurrentPhotos::Hold busy(current_, CurrentPhotos::Stage::upload,
                                       fs::path(src).filename().string());
        if (row->status == PhotoStatus::unconfirmed || row->attempts > 0) {
          const auto held = on_the_event(src, name, *row);
          if (held && *held && row->status == PhotoStatus::unconfirmed) {
            // Sent by this folder and kept by the service: it is on the event, never a duplicate.
            store_->set_received_without_id(src);
            emit({0, EventKind::received, fs::path(src).filename().string(), {}});
          } else if (held && *held) {
            store_->skip_duplicate(src);
            emit({0, EventKind::skipped, fs::path(src).filename().string(), {}});
          } else if (held) {
            send_photo(src, name, out, row->attempts);
          }
        } else {
          send_photo(src, name, out, row->attempts);
        }
      }
    }
  } catch (const service::Cancelled&) {
    // Stopped while asking the event: the row stays as it was.
  } catch (const StoreError& e) {
    store_failed(e);
  } catch (const std::exception& e) {
    log("⚠ upload " + fs::path(src).filename().string() + " interrompu : " + e.what());
  }
  std::lock_guard guard(inflight_lock_);
  inflight_.erase(src);
  --up_active_;
}

bool Agent::trigger_analysis() {
  const std::vector<std::int64_t> ids = store_->uploaded_photo_ids(BATCH_SIZE);
  if (ids.empty()) return true;
  try {
    cfg_.client->process_selected(cfg_.event_id, ids);
  } catch (const service::ApiError& e) {
    ++analysis_failures_;
    log("⚠ analyse IA indisponible (" + cut_chars(e.detail, 100) + ") — nouvel essai bientôt");
    return false;
  }
  for (const auto id : ids) store_->set_processed(id);
  RunEvent analysed{0, EventKind::analysed, {}, {}};
  analysed.detail.count = static_cast<int>(ids.size());
  emit(std::move(analysed));
  analysis_failures_ = 0;
  return true;
}

void Agent::start_analysis_if_due(double& last_batch) {
  const double t = base::now_monotonic();
  if (t - last_batch < cfg_.batch_interval || analysis_running_) return;
  last_batch = t;
  if (analysis_thread_.joinable()) analysis_thread_.join();
  analysis_running_ = true;
  analysis_thread_ = std::thread([this] {
    service::http::CancelScope cancel_at_end(abandon_);
    try {
      trigger_analysis();
    } catch (const service::Cancelled&) {
      // Abandoned at the end of the run: the rows stay "uploaded" for the next one.
    } catch (const StoreError& e) {
      store_failed(e);
    } catch (const std::exception& e) {
      ++analysis_failures_;
      log("⚠ analyse IA indisponible (" + cut_chars(e.what(), 100) + ") — nouvel essai bientôt");
    }
    analysis_running_ = false;
    wake();  // the next trigger's timer, and a single pass's end, are the loop's to see
  });
}

// A stop lets running uploads, developments and the analysis request finish for at most
// `max_wait` in all; what still waits on the service after that is abandoned (its row keeps its
// last written status), so the end of a run never waits out a stalled server's time-outs. A
// development still running finishes on its own; the destructor joins it.
void Agent::finish_running_work(double max_wait) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(max_wait));
  if (up_pool_) up_pool_->wait_idle_until(end);
  dev_pool_->wait_idle_until(end);
  while (analysis_running_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  abandon_ = true;
  // A develop still running after the wait is cut short: its worker is killed (and reaped) and
  // the photo stays "pending"; idle workers end here too, so none outlives the run.
  dev_workers_->stop_all();
  // Abandoned calls end within about a second; waiting for them here lets their lines come
  // before the summary and costs nothing, since the program joins these threads anyway.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (up_pool_) up_pool_->wait_idle_until(settle);
  dev_pool_->wait_idle_until(settle);
  while (analysis_running_ && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!analysis_running_ && analysis_thread_.joinable()) analysis_thread_.join();
}

// Sign-in and the event check. A refusal (a wrong password, an event this account may not
// reach) cannot change by waiting and is thrown; a service that cannot answer now (no answer,
// 5xx, a stalled check) returns false with its reason kept for the log.
bool Agent::connect_to_service() {
  try {
    cfg_.client->login();
    cfg_.client->ping_event(cfg_.event_id);
  } catch (const service::ApiError& e) {
    if (e.fatal || e.status == 401) throw;
    offline_reason_ = e.detail;
    return false;
  } catch (const service::UnreadableAnswer& e) {
    offline_reason_ = e.what();
    return false;
  }
  log("Connecté — event " + std::to_string(cfg_.event_id) + " accessible");
  return true;
}

// At the venue the network comes and goes: development goes on, uploads wait, and sign-in is
// tried again with the uploads' back-off.
void Agent::start_reconnecting() {
  const double delay =
      std::min(cfg_.backoff_base * std::pow(2.0, reconnect_tries_), 60.0 * cfg_.backoff_base);
  ++reconnect_tries_;
  reconnect_at_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() +
      delay;
  retry_due_at(reconnect_at_);
  log("⚠ service injoignable (" + cut_chars(offline_reason_, 100) +
      ") — développement sans attendre, uploads en attente, connexion retentée dans " +
      std::to_string(static_cast<long long>(std::lround(delay))) + "s");
}

// Called by the loop while offline: starts a due try in the background (a stalled sign-in must
// not hold development up), and once one succeeded, checks the folder's photos against the event
// before any upload is claimed.
void Agent::take_reconnection() {
  if (connect_running_) return;
  if (connect_thread_.joinable()) {
    connect_thread_.join();
    service_refused_ = fatal_service_ != nullptr;
    if (service_refused_) return;
    if (connected_in_background_) {
      dedup_against_server();
      online_ = true;
      return;
    }
    start_reconnecting();
    return;
  }
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (t < reconnect_at_) return;
  connect_running_ = true;
  connect_thread_ = std::thread([this] {
    service::http::CancelScope cancel_on_stop(stop_);
    try {
      connected_in_background_ = connect_to_service();
    } catch (const service::Cancelled&) {
      // Stopped: the run ends offline.
    } catch (...) {
      fatal_service_ = std::current_exception();
    }
    connect_running_ = false;
    wake();
  });
}

}  // namespace trevane::agent
