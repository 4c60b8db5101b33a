// What happens to the photos of a run, as typed events: the page reads these (kind, exact file
// name, numbers) and never the French log text, so a reworded message cannot break it. The log
// line of an event is rendered from it here, in `event_text` alone, and written by `emit`
// (log.hpp) to standard output and the log ring exactly as before the events existed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trevane::agent {

enum class EventKind {
  detected,
  developed,
  skipped,
  blurred,
  uploaded,
  retry,
  error,
  analysed,
  summary,
  received,  // found on the event after a try whose answer never came: on it, without an id
  redeveloped  // its developed file was found incomplete before its upload: developed again
};

// How a photo found on the event after an unconfirmed try is shown: in the summary after its
// count, and in its log line after its name.
inline constexpr const char* RECEIVED_WITHOUT_ID_TEXT =
    "envoyée sans accusé de réception — lance son analyse depuis le tableau de bord";

// Why a photo is developed again: its developed file was found empty or cut short. Kept as the
// row's last error.
inline constexpr const char* INCOMPLETE_EXPORT_TEXT =
    "fichier développé vide ou tronqué — développée à nouveau";

// The kind as the page reads it ("detected", "developed", ...).
const char* kind_name(EventKind kind);

// The numbers of the summary line, each status group once.
struct SummaryCounts {
  int pending = 0, developed = 0, uploaded = 0, processed = 0;
  int errors = 0;      // "error_dev" + "error_upload"
  int blurred = 0;     // "flagged_blurry"
  int duplicates = 0;  // "skipped_duplicate"
  int received = 0;    // "received_without_id"
};

// The figures an event carries; only those of its kind are set. Texts appear only where a
// message belongs to the event (a failure's words, the photo another one gave way to).
struct EventDetail {
  std::optional<double> seconds;       // developed: time spent developing
  std::optional<double> crop;          // developed: kept width, fraction of the frame
  std::optional<double> angle;         // developed: straightening applied, degrees
  std::optional<double> sharpness;     // blurred: measured subject sharpness
  std::optional<double> threshold;     // blurred: the blur threshold it fell below
  std::optional<std::int64_t> try_no;  // retry: the try that failed (1 for the first); "try"
  std::optional<double> delay;         // retry: seconds before the next try
  std::optional<bool> network;         // retry: the service or the network failed, not the machine
  std::optional<std::int64_t> photo_id;  // uploaded: the photo's id on the service
  std::optional<int> count;              // analysed: photos whose analysis started
  std::optional<std::string> stage;      // error: "develop" or "upload"
  std::optional<std::string> message;    // error, retry: what failed
  std::optional<std::string> same_as;    // skipped: the source kept for the same photo
  std::optional<SummaryCounts> counts;   // summary
  std::optional<bool> final;             // summary: the line that ends the run
};

struct RunEvent {
  double time = 0;  // seconds since the epoch
  EventKind kind = EventKind::summary;
  std::string photo;  // the source's file name exactly; empty for analysed and summary
  EventDetail detail;
};

// The log line's message for the event (without the time stamp).
std::string event_text(const RunEvent& event);
// "{pending} en attente · {developed} à uploader · ..." as the summary lines write it.
std::string summary_text(const SummaryCounts& counts);

// Photos being developed and uploaded at this moment, by file name, for the page's live view.
class CurrentPhotos {
 public:
  enum class Stage { develop, upload };
  struct Snapshot {
    std::vector<std::string> developing, uploading;
  };
  // Marks `photo` as under way in `stage` for the holder's lifetime.
  class Hold {
   public:
    Hold(CurrentPhotos& owner, Stage stage, std::string photo);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CurrentPhotos& owner_;
    Stage stage_;
    std::string photo_;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  // Counted: two sources may share a name only across folders, but a count never goes wrong.
  std::map<std::string, int> developing_, uploading_;
};

}  // namespace trevane::agent
