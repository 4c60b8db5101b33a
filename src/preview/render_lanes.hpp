// The order in which preview renders get the processor: the hero, the photo the photographer is
// looking at, before the strip's thumbnails. A hero render never waits; thumbnails take turns, one
// at a time, and start only while no hero render is under way. On a two-core laptop, during a
// run, that keeps the thumbnails of this page, of an older burst or of another tab from sharing
// the cores with the picture being watched. A thumbnail already started runs to its end: they
// are small.
#pragma once

#include <condition_variable>
#include <mutex>

namespace trevane::preview {

enum class Lane { hero, strip };

class RenderLanes {
 public:
  // The right to render, held for the length of one render and given back when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class RenderLanes;
    Pass(RenderLanes* owner, Lane lane) : owner_(owner), lane_(lane) {}
    RenderLanes* owner_;
    Lane lane_;
  };

  // Blocks a thumbnail until its turn; a hero goes straight in.
  [[nodiscard]] Pass enter(Lane lane);
  // Thumbnails waiting for their turn.
  int strips_waiting() const;

 private:
  void leave(Lane lane);

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  int heroes_ = 0;
  int strips_waiting_ = 0;
  bool strip_running_ = false;
};

}  // namespace trevane::preview
