// The page's jobs on both sides of the worker pipe: what a page worker runs for each kind, and
// how the application asks for it. A decoded photo crosses as its header in the reply (size,
// brightness value, source kind, long side, colour warning, EXIF block in base64) and its float
// pixels, row after row, as the bytes that follow; a picture crosses as its JPEG bytes.
#include "panel/page_decoding.hpp"

#include <cstring>
#include <stdexcept>

#include "base/base64.hpp"
#include "panel/review_pictures.hpp"

namespace trevane::panel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// In the worker: the preview's photo step, its pixels into `payload`.
json photo_job(const json& request, std::string& payload) {
  const framing::PlanPhoto photo = preview::load_preview_photo(agent::request_path(request, "src"));
  const develop::Image& img = *photo.analysis;
  json out = {{"width", img.width()},
              {"height", img.height()},
              {"source", photo.source == develop::Source::raw ? "raw" : "display"},
              {"long_side", photo.long_side}};
  if (photo.bv) out["bv"] = *photo.bv;
  if (photo.colour_warning) out["colour_warning"] = *photo.colour_warning;
  if (photo.exif) out["exif"] = base::base64_encode(*photo.exif);
  payload.assign(reinterpret_cast<const char*>(img.data()), img.size() * sizeof(float));
  return out;
}

json camera_job(const json& request, std::string& payload) {
  const auto jpeg = preview::camera_rendition(agent::request_path(request, "src"));
  if (jpeg) payload = bytes_text(*jpeg);
  return {{"rendition", jpeg.has_value()}};
}

json review_source_job(const json& request, std::string& payload) {
  std::optional<std::array<double, 4>> kept;
  if (request.contains("kept")) kept = request.at("kept").get<std::array<double, 4>>();
  payload = bytes_text(review_source_jpeg(agent::request_path(request, "src"), kept));
  return json::object();
}

json review_developed_job(const json& request, std::string& payload) {
  payload = bytes_text(review_developed_jpeg(agent::request_path(request, "src")));
  return json::object();
}

[[noreturn]] void garbled() {
  throw agent::WorkerFailure(
      base::ErrorCode::crashed,
      "Photo illisible : réponse incompréhensible du processus de développement");
}

}  // namespace

agent::WorkerJobs page_worker_jobs() {
  return {{"photo", photo_job},
          {"camera", camera_job},
          {"review-source", review_source_job},
          {"review-developed", review_developed_job}};
}

PageDecoding::PageDecoding(std::vector<std::string> command, double time_limit, int slots)
    : workers_(command.empty()
                   ? std::vector<std::string>{"/proc/self/exe", agent::DEVELOP_WORKER_ARG,
                                              agent::PAGE_WORKER_ARG}
                   : std::move(command),
               time_limit, slots) {}

agent::JobReply PageDecoding::ask(const std::string& kind, const fs::path& src, json request,
                                  const agent::PayloadSink& into) {
  agent::put_request_path(request, "src", src);
  try {
    return workers_.run_job(kind, std::move(request), into);
  } catch (const agent::WorkerStopped& e) {
    // Only the application's end stops these workers: the picture is simply not made.
    throw std::runtime_error(e.what());
  }
}

framing::PlanPhoto PageDecoding::photo(const fs::path& src) {
  // The pixels are read straight into the picture the preview keeps.
  std::optional<develop::Image> pixels;
  const agent::PayloadSink into = [&pixels](const json& r, std::size_t bytes) -> char* {
    const int width = r.at("width").get<int>(), height = r.at("height").get<int>();
    if (width <= 0 || height <= 0 ||
        bytes !=
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 * sizeof(float))
      return nullptr;
    pixels.emplace(width, height, develop::uninitialised);
    return reinterpret_cast<char*>(pixels->data());
  };
  agent::JobReply reply = ask("photo", src, json::object(), into);
  if (!pixels) garbled();
  framing::PlanPhoto photo;
  try {
    const json& r = reply.result;
    photo.analysis = std::make_shared<const develop::Image>(std::move(*pixels));
    photo.source = r.at("source").get<std::string>() == "raw" ? develop::Source::raw
                                                              : develop::Source::display_referred;
    photo.long_side = r.at("long_side").get<int>();
    if (r.contains("bv")) photo.bv = r.at("bv").get<double>();
    if (r.contains("colour_warning"))
      photo.colour_warning = r.at("colour_warning").get<std::string>();
    if (r.contains("exif")) {
      const auto block = base::base64_decode(r.at("exif").get<std::string>());
      if (!block) garbled();
      photo.exif = text_bytes(*block);
    }
  } catch (const json::exception&) {
    garbled();
  }
  return photo;
}

std::optional<preview::Jpeg> PageDecoding::camera(const fs::path& src) {
  agent::JobReply reply = ask("camera", src);
  if (!reply.result.value("rendition", false)) return std::nullopt;
  return text_bytes(reply.payload);
}

preview::PhotoDecoder PageDecoding::preview_decoder() {
  preview::PhotoDecoder decoder;
  decoder.photo = [this](const fs::path& src) { return photo(src); };
  decoder.camera = [this](const fs::path& src) { return camera(src); };
  return decoder;
}

std::vector<std::uint8_t> PageDecoding::review_source(const fs::path& src,
                                                      const std::optional<agent::CropRect>& kept) {
  json request = json::object();
  if (kept) request["kept"] = *kept;
  return text_bytes(ask("review-source", src, std::move(request)).payload);
}

std::vector<std::uint8_t> PageDecoding::review_developed(const fs::path& out) {
  return text_bytes(ask("review-developed", out).payload);
}

}  // namespace trevane::panel
