// No update framework exists for a Debian install: the package manager owns the installed files,
// and the page's update banner downloads and verifies the new package instead.
#include "shell/updater.hpp"

namespace trevane::shell {

bool start_updater() {
  return false;
}

bool check_for_updates_now() {
  return false;
}

}  // namespace trevane::shell
