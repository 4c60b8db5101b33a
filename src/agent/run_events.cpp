#include "agent/run_events.hpp"

#include <cstdio>
#include <filesystem>

#include "agent/agent.hpp"
#include "service/kovira_api.hpp"

namespace trevane::agent {

namespace {

// The lines about uploads name what was sent: the name the service knows the photo by.
std::string service_name_of(const std::string& photo) {
  return service::service_name(photo);
}

std::string whole_seconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return buf;
}

std::string developed_text(const RunEvent& e) {
  const EventDetail& d = e.detail;
  std::string notes;
  char buf[64];
  if (d.crop) {
    std::snprintf(buf, sizeof buf, ", crop %.0f %%", *d.crop * 100);
    notes += buf;
  }
  if (d.angle) {
    std::snprintf(buf, sizeof buf, ", horizon %+.1f°", *d.angle);
    notes += buf;
  }
  return "✦ développée " + e.photo + " (" + float_text(d.seconds.value_or(0)) + " s" + notes + ")";
}

std::string retry_text(const RunEvent& e) {
  const EventDetail& d = e.detail;
  const std::string message = cut_chars(d.message.value_or(""), 80);
  const std::string secs = whole_seconds(d.delay.value_or(0));
  if (d.network.value_or(true))
    return "↻ upload " + service_name_of(e.photo) + " raté (" + message + ") — retente dans " +
           secs + "s";
  // Not the connection's fault: worded apart from "retente dans", which reads as one.
  return "⚠ upload " + service_name_of(e.photo) + " interrompu : " + message +
         " — nouvel essai dans " + secs + "s";
}

std::string error_text(const RunEvent& e) {
  const std::string message = e.detail.message.value_or("");
  if (e.detail.stage.value_or("develop") == "upload")
    return "✗ ABANDON upload " + service_name_of(e.photo) + " : " + message;
  return "✗ ERREUR développement " + e.photo + " : " + message;
}

}  // namespace

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::detected:
      return "detected";
    case EventKind::developed:
      return "developed";
    case EventKind::skipped:
      return "skipped";
    case EventKind::blurred:
      return "blurred";
    case EventKind::uploaded:
      return "uploaded";
    case EventKind::retry:
      return "retry";
    case EventKind::error:
      return "error";
    case EventKind::analysed:
      return "analysed";
    case EventKind::summary:
      return "summary";
    case EventKind::received:
      return "received";
    case EventKind::redeveloped:
      return "redeveloped";
  }
  return "summary";
}

std::string summary_text(const SummaryCounts& c) {
  std::string s = std::to_string(c.pending) + " en attente · " + std::to_string(c.developed) +
                  " à uploader · " + std::to_string(c.uploaded) + " à analyser · " +
                  std::to_string(c.processed) + " en vente";
  if (c.errors) s += " · " + std::to_string(c.errors) + " en erreur";
  if (c.blurred) s += " · " + std::to_string(c.blurred) + " écartée(s) (flou)";
  if (c.duplicates) s += " · " + std::to_string(c.duplicates) + " doublons ignorés";
  if (c.received) s += " · " + std::to_string(c.received) + " " + RECEIVED_WITHOUT_ID_TEXT;
  return s;
}

std::string event_text(const RunEvent& e) {
  const EventDetail& d = e.detail;
  switch (e.kind) {
    case EventKind::detected:
      return "＋ détectée " + e.photo;
    case EventKind::developed:
      return developed_text(e);
    case EventKind::blurred:
      return "⚠ écartée (floue) " + e.photo + " — netteté " + float_text(d.sharpness.value_or(0)) +
             " < " + float_text(d.threshold.value_or(0)) + " (récupérable dans la revue)";
    case EventKind::skipped:
      if (d.same_as) return "⏭ même photo que " + *d.same_as + ", ignorée : " + e.photo;
      return "⏭ déjà sur l'event, ignorée : " + service_name_of(e.photo);
    case EventKind::uploaded:
      return "↑ uploadée " + service_name_of(e.photo) + " → photo " +
             std::to_string(d.photo_id.value_or(0));
    case EventKind::retry:
      return retry_text(e);
    case EventKind::error:
      return error_text(e);
    case EventKind::analysed:
      return "🧠 analyse IA lancée sur " + std::to_string(d.count.value_or(0)) + " photo(s)";
    case EventKind::summary:
      return (d.final.value_or(false) ? "Terminé — " : "— ") +
             summary_text(d.counts.value_or(SummaryCounts{}));
    case EventKind::received:
      return "↑ " + service_name_of(e.photo) + " " + RECEIVED_WITHOUT_ID_TEXT;
    case EventKind::redeveloped:
      return "↺ " + e.photo + " : " + INCOMPLETE_EXPORT_TEXT;
  }
  return {};
}

CurrentPhotos::Hold::Hold(CurrentPhotos& owner, Stage stage, std::string photo)
    : owner_(owner), stage_(stage), photo_(std::move(photo)) {
  std::lock_guard guard(owner_.mutex_);
  ++(stage_ == Stage::develop ? owner_.developing_ : owner_.uploading_)[photo_];
}

CurrentPhotos::Hold::~Hold() {
  std::lock_guard guard(owner_.mutex_);
  auto& names = stage_ == Stage::develop ? owner_.developing_ : owner_.uploading_;
  if (auto it = names.find(photo_); it != names.end() && --it->second <= 0) names.erase(it);
}

CurrentPhotos::Snapshot CurrentPhotos::snapshot() const {
  std::lock_guard guard(mutex_);
  Snapshot s;
  for (const auto& [name, n] : developing_) s.developing.push_back(name);
  for (const auto& [name, n] : uploading_) s.uploading.push_back(name);
  return s;
}

}  // namespace trevane::agent
