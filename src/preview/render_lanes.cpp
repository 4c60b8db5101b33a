// See render_lanes.hpp: heroes first, thumbnails one at a time behind them.
#include "preview/render_lanes.hpp"

namespace trevane::preview {

RenderLanes::Pass::Pass(Pass&& other) noexcept : owner_(other.owner_), lane_(other.lane_) {
  other.owner_ = nullptr;
}

RenderLanes::Pass::~Pass() {
  if (owner_) owner_->leave(lane_);
}

RenderLanes::Pass RenderLanes::enter(Lane lane) {
  std::unique_lock lock(mutex_);
  if (lane == Lane::hero) {
    ++heroes_;
  } else {
    ++strips_waiting_;
    turn_.wait(lock, [this] { return heroes_ == 0 && !strip_running_; });
    --strips_waiting_;
    strip_running_ = true;
  }
  return Pass(this, lane);
}

void RenderLanes::leave(Lane lane) {
  {
    std::lock_guard guard(mutex_);
    if (lane == Lane::hero)
      --heroes_;
    else
      strip_running_ = false;
  }
  turn_.notify_all();
}

int RenderLanes::strips_waiting() const {
  std::lock_guard guard(mutex_);
  return strips_waiting_;
}

}  // namespace trevane::preview
