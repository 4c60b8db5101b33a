// The stages that need the service: de-duplication against the event at the start of a run,
// uploads with exponential back-off, and the analysis trigger in batches. Network and server
// failures only make photos wait; fatal refusals and the tenth failed try end in "error_upload".
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "develop/image_io.hpp"
#include "develop/resample.hpp"
#include "service/http_session.hpp"
#include "service/kovira_api.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::string service_name(const fs::path& p) {
  return p.stem().string() + ".jpg";
}

// The service speaks JSON, whose texts are UTF-8: a file name with other bytes (copied from an
// old card or another system) cannot be named to it at all.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> make_thumbnail(const fs::path& jpeg) {
  try {
    const auto bytes = develop::read_file(jpeg);
    develop::Decoded8 d = develop::decode_flat(bytes);
    const develop::Image8 small = develop::fit_within(d.image, 500, develop::Filter::lanczos);
    return develop::encode_webp(small, 80.0f);
  } catch (...) {
    return std::nullopt;
  }
}

void Agent::dedup_against_server() {
  if (!cfg_.client) return;
  // Developed rows too: a photo whose upload reached the service just before a crash (or whose
  // try was abandoned at a stop) is still "developed" here, and sending it again would put it on
  // sale twice.
  const auto rows = store_->sources_without_photo_id();
  if (rows.empty()) return;
  // Asked under the name the upload would have stored, which the transport escapes. Every
  // source of a name is skipped with it: sources sharing a stem are one photo.
  std::map<std::string, std::vector<std::string>> by_name;
  std::vector<std::string> names;
  for (const auto& src : rows) {
    const std::string name = service_name(src);
    if (!valid_utf8(name)) continue;  // cannot be on the event; its upload says why
    auto& sources = by_name[service::wire_file_name(name)];
    if (sources.empty()) names.push_back(service::wire_file_name(name));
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
      log("⏭ déjà sur l'event, ignorée : " + service_name(src));
    }
  }
}

// One failed try of an upload, whatever failed: counted, delayed by the back-off, logged once,
// and given up at the tenth try or at once when the service refused for good. Without a bound a
// photo whose upload fails before any service error (an answer the client cannot read, a
// developed file that vanished) is claimed again at every tick: uploaded dozens of times, or a
// log line every 0.3 s.
void Agent::record_failed_upload(const std::string& src, const std::string& name,
                                 std::int64_t attempts, const UploadFailure& failure) {
  const std::string detail = cut_chars(failure.detail, 300);
  if (failure.fatal || attempts + 1 >= MAX_ATTEMPTS) {
    store_->fail_upload(src, detail);
    log("✗ ABANDON upload " + name + " : " + failure.detail);
    notify_first_error(name);
    return;
  }
  const double delay = std::min(cfg_.backoff_base * std::pow(2.0, static_cast<double>(attempts)),
                                60.0 * cfg_.backoff_base);
  store_->delay_upload(src, attempts + 1, now_epoch() + delay, detail);
  retry_due_at(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               delay + 0.01);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.0f", delay);
  if (failure.from_service) {
    log("↻ upload " + name + " raté (" + cut_chars(failure.detail, 80) + ") — retente dans " +
        secs + "s");
  } else {
    // Not the connection's fault: kept apart from "retente dans", which the page reads as an
    // unstable connection.
    log("⚠ upload " + name + " interrompu : " + cut_chars(failure.detail, 80) +
        " — nouvel essai dans " + secs + "s");
  }
}

void Agent::upload_task(const std::string& src) {
  try {
    if (const auto row = store_->upload_row(src)) {
      const fs::path out = row->out;
      const std::int64_t attempts = row->attempts;
      const std::string name = service_name(out);
      if (!valid_utf8(name)) {
        // Nothing the service could answer would change: fail this photo alone, once.
        record_failed_upload(
            src, name, attempts,
            {"nom de fichier illisible pour le service (caractères non UTF-8) : renomme la photo",
             true, false});
      } else {
        std::optional<std::int64_t> id;
        bool on_the_event = false;
        try {
          // A failed try may have reached the service all the same (no answer in time, the
          // connection cut once the photo was sent, an answer that could not be read): the event
          // is asked for the name before the photo is sent again.
          if (attempts > 0) {
            const std::string wire = service::wire_file_name(name);
            on_the_event = cfg_.client->check_duplicates(cfg_.event_id, {wire}).count(wire) > 0;
          }
          if (!on_the_event) {
            const auto thumb = make_thumbnail(out);
            id = cfg_.client->upload_photo(cfg_.event_id, out, thumb, name);
          }
        } catch (const service::Cancelled&) {
          // Stopped: the row stays as it was and the next run takes the photo up again.
          log("⚠ upload " + name + " interrompu par l'arrêt — repris au prochain lancement");
        } catch (const service::ApiError& e) {
          record_failed_upload(src, name, attempts, {e.detail, e.fatal, true});
        } catch (const service::UnreadableAnswer& e) {
          record_failed_upload(src, name, attempts, {e.what(), false, true});
        } catch (const std::exception& e) {
          record_failed_upload(src, name, attempts, {e.what(), false, false});
        }
        if (on_the_event) {
          store_->skip_duplicate(src);
          log("⏭ déjà sur l'event, ignorée : " + name);
        }
        if (id) {
          store_->set_uploaded(src, *id);
          log("↑ uploadée " + name + " → photo " + std::to_string(*id));
        }
      }
    }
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
  log("🧠 analyse IA lancée sur " + std::to_string(ids.size()) + " photo(s)");
  analysis_failures_ = 0;
  return true;
}

void Agent::start_analysis_if_due(double& last_batch) {
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

}  // namespace trevane::agent
