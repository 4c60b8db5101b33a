// The native window: a GTK window holding a WebKitGTK view of the page, with the update item in
// its menu. Kept in its own library so that only the application links GTK and WebKit; the agent
// and the tools never do.
#pragma once

#include <algorithm>
#include <functional>
#include <string>

namespace trevane::shell {

struct WindowOptions {
  std::string title = "Kovira Trevane";
  std::string url;
  int width = 1180, height = 940;
  int min_width = 920, min_height = 640;
  std::string update_item = "Rechercher les mises à jour…";
  // True when an update framework took the check over; failures are the callback's to report.
  std::function<bool()> on_update_item;
  // Run in the page when the callback is absent or answers false: the page's own check.
  std::string update_item_script;
  // The program's configuration names a display (DISPLAY or WAYLAND_DISPLAY).
  bool has_display = false;
};

// The window's first size: the preferred one, shrunk to the screen's work area (panels and docks
// left out) less a margin for the title bar, never below the minimum a smaller screen still
// allows. A 900 px laptop screen must show the whole window, buttons included.
struct WindowSize {
  int width, height;
};
inline WindowSize first_window_size(const WindowOptions& o, int area_width, int area_height) {
  constexpr int TITLE_MARGIN = 48;
  auto fit = [](int preferred, int minimum, int area) {
    if (area <= 0) return preferred;  // no monitor known: the preferred size
    const int room = area - TITLE_MARGIN;
    return room >= preferred ? preferred : (room > minimum ? room : std::min(minimum, area));
  };
  return {fit(o.width, o.min_width, area_width), fit(o.height, o.min_height, area_height)};
}

// Why no window can be shown here (no display named by the program's configuration, DISPLAY or
// WAYLAND_DISPLAY; GTK refusing to start); empty when one can.
std::string window_unavailable_reason(bool has_display);

// Shows the window and runs its event loop on the calling thread until it is closed. Throws
// std::runtime_error when the window cannot be made; `menu_failed` receives the reason when
// only the menu could not be built (the window then opens without it).
void run_window(const WindowOptions& options,
                const std::function<void(const std::string&)>& menu_failed);

}  // namespace trevane::shell
