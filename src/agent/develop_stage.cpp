// The develop stage: which source of a photo is developed (siblings sharing a stem, copies of
// the same content), its development in a worker, and what a failure leaves: the siblings that
// gave way take over, and a file that changes after its failed try is taken again.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "base/clock.hpp"
#include "develop/image_io.hpp"
#include "framing/develop_file.hpp"
#include "shell/update.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {

using base::now_monotonic;

std::string file_name(const std::string& src) {
  return fs::path(src).filename().string();
}

// A full export folder is the folder's failure, not the photo's: the photo waits for space. The
// code says so, whether the photo was developed here or in a worker.
bool is_disk_full(const std::exception& e) {
  return base::code_of(e) == base::ErrorCode::disk_full;
}

}  // namespace

std::optional<FileState> file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileState{
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// Which of several sources of one photo is developed, lowest first: with retouching the RAW
// holds the most to work with; without it the camera's own JPEG is the rendition wanted. The
// name breaks ties, so every thread that weighs the same sources picks the same one.
std::pair<int, std::string> source_rank(const fs::path& src, bool adjust) {
  std::string ext = src.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool jpeg = ext == ".jpg" || ext == ".jpeg";
  const int rank = develop::is_raw(src) ? (adjust ? 0 : 1) : jpeg ? (adjust ? 1 : 0) : 2;
  return {rank, src.filename().string()};
}

// Statuses in which a source stands for its photo, so that a sibling arriving later is not
// developed or uploaded a second time.
bool holds_photo(PhotoStatus status) {
  return status == PhotoStatus::developed || status == PhotoStatus::uploaded ||
         status == PhotoStatus::processed || status == PhotoStatus::flagged_blurry ||
         status == PhotoStatus::error_upload || status == PhotoStatus::unconfirmed ||
         status == PhotoStatus::received_without_id;
}

}  // namespace

void Agent::pause_for_full_disk(const std::string& error) {
  dev_paused_until_ = now_monotonic() + cfg_.disk_full_pause;
  if (disk_full_.exchange(true)) return;
  log("⚠ " + error + " — développement en pause jusqu'à ce que de la place se libère");
}

// Another source of the same photo that `src` gives way to, or none when `src` is to be developed
// (it is then entered in `developing_`). Siblings in the folder that are not yet accepted count:
// a RAW still being copied after its JPEG must not lose its place to it.
std::optional<std::string> Agent::sibling_to_defer_to(const std::string& src,
                                                      const std::string& out) {
  std::lock_guard guard(sibling_lock_);
  if (auto it = developing_.find(out); it != developing_.end() && it->second != src) {
    store_->skip_duplicate(src);
    return it->second;
  }
  const fs::path source(src);
  const std::string stem = source.stem().string();
  const std::string prefix = (source.parent_path() / stem).string() + ".";
  std::vector<std::string> candidates{src};
  std::set<std::string> with_row;
  for (const auto& [other, status] : store_->sources_starting_with(prefix)) {
    with_row.insert(other);
    if (other == src || fs::path(other).stem().string() != stem || !status) continue;
    if (holds_photo(*status)) {
      store_->skip_duplicate(src);
      return other;
    }
    if (*status == PhotoStatus::pending) candidates.push_back(other);
  }
  std::error_code ec;
  for (fs::directory_iterator it(source.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (p.stem().string() != stem || with_row.count(p.string()) || name[0] == '.' ||
        name[0] == '_' || !develop::is_image(p))
      continue;
    std::error_code size_ec;
    if (fs::is_regular_file(p, size_ec) && fs::file_size(p, size_ec) > 0 && !size_ec)
      candidates.push_back(p.string());
  }
  const bool adjust = cfg_.opts.adjust_enabled;
  const auto best = *std::min_element(candidates.begin(), candidates.end(),
                                      [adjust](const std::string& a, const std::string& b) {
                                        return source_rank(a, adjust) < source_rank(b, adjust);
                                      });
  if (best != src) {
    store_->skip_duplicate(src);
    return best;
  }
  developing_[out] = src;
  return std::nullopt;
}

// The source chosen for a photo failed to develop: the siblings that gave way to it are taken
// back, so the photo comes from one of them (the camera's JPEG beside a damaged RAW). Under the
// sibling lock, as the skips are written, so a sibling giving way at this very moment is taken
// back too. A sibling skipped for its content is skipped again by its own development.
void Agent::fail_develop_and_fall_back(const std::string& src, const std::string& out,
                                       const std::string& error,
                                       const std::optional<FileState>& tried) {
  if (tried) {
    std::lock_guard guard(failed_lock_);
    failed_tries_[src] = *tried;
  }
  std::lock_guard guard(sibling_lock_);
  store_->fail_develop(src, error, tried);
  // No longer the photo's source: a sibling weighing it from now on develops in its place.
  developing_.erase(out);
  const fs::path source(src);
  const std::string stem = source.stem().string();
  for (const auto& [other, status] :
       store_->sources_starting_with((source.parent_path() / stem).string() + "."))
    if (other != src && fs::path(other).stem().string() == stem &&
        status == PhotoStatus::skipped_duplicate)
      store_->take_back_sibling(other);
}

// Another source with the same content that already stands for the photo (a copy under a new
// name, a file renamed after its upload), or none; the source's content is recorded either way.
// Checked and recorded under the sibling lock, so two copies developed at once are told apart.
std::optional<std::string> Agent::same_content_as(const std::string& src) {
  std::string hash;
  try {
    hash = shell::file_sha256(src);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: its development says so
  }
  std::lock_guard guard(sibling_lock_);
  store_->record_content(src, hash);
  for (const auto& [other, status] : store_->sources_with_content(hash)) {
    if (other == src || !status) continue;
    // A skipped source stands for nothing here: it may have given way to this very one.
    bool kept = holds_photo(*status);
    if (!kept) {
      std::lock_guard held(inflight_lock_);
      kept = *status == PhotoStatus::pending && inflight_.count(other);
    }
    if (kept) {
      store_->skip_duplicate(src);
      return other;
    }
  }
  return std::nullopt;
}

void Agent::dev_task(const std::string& src) {
  const std::string name = file_name(src);
  const fs::path out = out_dir_ / (fs::path(src).stem().string() + ".jpg");
  std::optional<std::string> kept;
  try {
    kept = same_content_as(src);
    if (!kept) kept = sibling_to_defer_to(src, out.string());
    if (kept) {
      RunEvent skipped{0, EventKind::skipped, name, {}};
      skipped.detail.same_as = file_name(*kept);
      emit(std::move(skipped));
    }
  } catch (const StoreError& e) {
    store_failed(e);
    kept = src;  // left "pending" for the next run
  } catch (const std::exception& e) {
    log("✗ ERREUR base de session " + name + " : " + e.what());
    kept = src;
  }
  if (kept) {
    std::lock_guard guard(inflight_lock_);
    inflight_.erase(src);
    --dev_active_;
    return;
  }
  // The file as it is before it is read: should the read fail, a file that is not so any more
  // (a copy that went on after a pause) is taken again.
  const std::optional<FileState> tried = file_state(src);
  try {
    const CurrentPhotos::Hold busy(current_, CurrentPhotos::Stage::develop, name);
    std::optional<framing::DevelopResult> ahead = take_developed_ahead(src, tried, out);
    const framing::DevelopResult r = ahead ? std::move(*ahead)
                                     : cfg_.develop_in_process
                                         ? framing::develop_file(src, out, cfg_.opts)
                                         : dev_workers_->develop(src, out, cfg_.opts);
    // Checked where it was written, so a file that leaves incomplete cannot come back round
    // from the upload's own check for ever.
    if (!develop::is_whole_jpeg(out))
      throw std::runtime_error("Écriture incomplète du fichier développé " + out.string());
    store_->set_developed(src, {out.string(), r.crop_rect, r.sharpness, r.horizon, r.blurry});
    if (r.colour_warning) log("⚠ " + name + " : " + *r.colour_warning);
    if (r.exif_warning) log("⚠ " + name + " : " + *r.exif_warning);
    RunEvent done{0, r.blurry ? EventKind::blurred : EventKind::developed, name, {}};
    done.detail.seconds = r.total_s;
    if (r.blurry) {
      done.detail.sharpness = r.sharpness;
      done.detail.threshold = cfg_.opts.blur_threshold;
    } else {
      if (r.crop_rect) done.detail.crop = (*r.crop_rect)[2];
      done.detail.angle = r.horizon;
    }
    emit(std::move(done));
    if (disk_full_.exchange(false))
      log("✓ place retrouvée dans " + out_dir_.string() + " — développement repris");
  } catch (const WorkerStopped&) {
    // The run ended under this photo: it keeps "pending" for the next run.
  } catch (const StoreError& e) {
    store_failed(e);
  } catch (const std::exception& e) {
    const std::string error = cut_chars(e.what(), 300);
    if (is_disk_full(e)) {
      pause_for_full_disk(error);
    } else {
      try {
        const bool maybe_still_written = written_moments_ago(src, tried);
        fail_develop_and_fall_back(src, out.string(), error, tried);
        RunEvent failed{0, EventKind::error, name, {}};
        failed.detail.stage = "develop";
        failed.detail.message = error;
        if (maybe_still_written) {
          hold_failure_line(src, std::move(failed));
        } else {
          emit(std::move(failed));
          notify_first_error(name);
        }
      } catch (const StoreError& db) {
        store_failed(db);
      }
    }
  }
  {
    std::lock_guard guard(sibling_lock_);
    developing_.erase(out.string());
  }
  std::lock_guard guard(inflight_lock_);
  inflight_.erase(src);
  --dev_active_;
}

// By the scan's own stability rule: a file that keeps changing is still being written, and
// taking it now would fail it again on a shorter read.
void Agent::retake_changed_failures(double now) {
  std::vector<std::string> retaken;
  {
    std::lock_guard guard(failed_lock_);
    for (auto it = failed_tries_.begin(); it != failed_tries_.end();) {
      const auto sight = seen_.find(it->first);
      const bool changed_and_stable =
          sight != seen_.end() && sight->second.size > 0 && sight->second.seen_before &&
          now - sight->second.since >= cfg_.scan_interval &&
          !(FileState{static_cast<std::int64_t>(sight->second.size), sight->second.mtime_ns} ==
            it->second);
      if (!changed_and_stable) {
        ++it;
        continue;
      }
      retaken.push_back(it->first);
      it = failed_tries_.erase(it);
    }
  }
  for (const auto& src : retaken) {
    store_->retake_changed(src);
    emit({0, EventKind::detected, file_name(src), {}});
  }
}

// Scans apart for a file that stays as it is to count as written: the scan takes a file once it
// is unchanged over one interval, and a copy over Wi-Fi or from a slow card pauses for longer.
constexpr double HELD_FAILURE_SCANS = 5;

bool Agent::written_moments_ago(const std::string& src, const std::optional<FileState>& tried) {
  const auto now = file_state(src);
  if (!now || !tried) return false;
  if (!(*now == *tried)) return true;  // changed during the very read
  const double age = base::now_epoch() - double(now->mtime_ns) / 1e9;
  return age < HELD_FAILURE_SCANS * cfg_.scan_interval;
}

void Agent::hold_failure_line(const std::string& src, RunEvent failed) {
  std::lock_guard guard(failed_lock_);
  held_failures_[src] = {std::move(failed), file_state(src),
                         now_monotonic() + HELD_FAILURE_SCANS * cfg_.scan_interval};
}

void Agent::settle_held_failures(bool final) {
  std::vector<RunEvent> said;
  {
    std::lock_guard guard(failed_lock_);
    const double t = now_monotonic();
    for (auto it = held_failures_.begin(); it != held_failures_.end();) {
      HeldFailure& held = it->second;
      // Taken again since (its file changed and settled): that failure was no failure.
      if (!failed_tries_.count(it->first)) {
        it = held_failures_.erase(it);
        continue;
      }
      const auto now = file_state(it->first);
      if (!final && !(now == held.last_seen)) {
        held.last_seen = now;
        held.due = t + HELD_FAILURE_SCANS * cfg_.scan_interval;
      }
      if (!final && t < held.due) {
        ++it;
        continue;
      }
      said.push_back(std::move(held.line));
      it = held_failures_.erase(it);
    }
  }
  for (auto& line : said) {
    const std::string name = line.photo;
    emit(std::move(line));
    notify_first_error(name);
  }
}

bool Agent::failure_may_be_retaken() {
  std::lock_guard guard(failed_lock_);
  for (const auto& [src, tried] : failed_tries_) {
    const auto now = file_state(src);
    if (now && now->size > 0 && !(*now == tried)) return true;
  }
  return false;
}

}  // namespace trevane::agent
