// The native window: a GTK window holding a WebKitGTK view of the page, with the update item in
// its menu. Kept in its own library so that only the application links GTK and WebKit; the agent
// and the tools never do.
#pragma once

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
};

// Why no window can be shown here (no display, GTK refusing to start); empty when one can.
std::string window_unavailable_reason();

// Shows the window and runs its event loop on the calling thread until it is closed. Throws
// std::runtime_error when the window cannot be made; `menu_failed` receives the reason when
// only the menu could not be built (the window then opens without it).
void run_window(const WindowOptions& options,
                const std::function<void(const std::string&)>& menu_failed);

}  // namespace trevane::shell
