// The page's decoding service. Every picture the page shows of a photo file (the preview's
// decoded photo and camera rendition, the review's pictures) is decoded in a develop worker of
// the application's own, never in the application: the decoders read untrusted files, and a
// crash or an endless loop in one must cost that picture, not the server and the run beside it.
// The workers are the agent's (DevelopWorkers), started as page workers (full priority, every
// core) with a few slots and a time limit of their own; a worker lost under a picture is
// replaced by a fresh one at the next request.
//
// What comes back is decoded pixels or our own JPEG bytes; the scene analysis, the framing and
// the corrections run on those pixels in the preview engine, which keeps them per photo, so a
// slider moved on a photo already shown asks nothing of the workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/develop_worker.hpp"
#include "agent/store.hpp"
#include "preview/preview.hpp"

namespace trevane::panel {

// The jobs a page worker serves beside "develop": "photo" (the preview's photo step), "camera"
// (the camera's rendition), "review-source" and "review-developed" (the review's pictures).
agent::WorkerJobs page_worker_jobs();

// Slots of the page's workers: the hero and one thumbnail, or two review cards, at once.
inline constexpr int PAGE_WORKER_SLOTS = 2;
// Seconds one picture may take by default: a 24-megapixel RAW decodes in well under one.
inline constexpr double PAGE_TIME_LIMIT = 20.0;

class PageDecoding {
 public:
  // `command` empty: this program again, as a page worker. `time_limit` in seconds, per picture.
  PageDecoding(std::vector<std::string> command, double time_limit, int slots = PAGE_WORKER_SLOTS);

  // The preview engine's decoder, answered by the workers. Throws develop::ImageError for a file
  // its decoder refuses, agent::WorkerFailure ("Photo illisible : ...") for one it crashed or
  // hung on.
  preview::PhotoDecoder preview_decoder();

  // The review's pictures (panel/review_pictures.hpp), with the same errors.
  std::vector<std::uint8_t> review_source(const std::filesystem::path& src,
                                          const std::optional<agent::CropRect>& kept);
  std::vector<std::uint8_t> review_developed(const std::filesystem::path& out);

  std::vector<pid_t> pids() { return workers_.pids(); }

 private:
  framing::PlanPhoto photo(const std::filesystem::path& src);
  std::optional<preview::Jpeg> camera(const std::filesystem::path& src);
  agent::JobReply ask(const std::string& kind, const std::filesystem::path& src,
                      nlohmann::json request = nlohmann::json::object(),
                      const agent::PayloadSink& into = {});

  agent::DevelopWorkers workers_;
};

}  // namespace trevane::panel
