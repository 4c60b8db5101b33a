// The update framework's entry points. The packaged macOS application carries one that checks,
// installs and relaunches by itself; Linux has none, so both operations answer false and the
// callers fall back to the page's own update check.
#pragma once

namespace trevane::shell {

// Starts the framework on the main thread before the window's event loop; true when it runs.
bool start_updater();

// Starts the framework's interactive check; false when no framework runs.
bool check_for_updates_now();

}  // namespace trevane::shell
