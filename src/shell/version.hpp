// The application's version text, shown in the banner and the page and compared with the update
// feed. It comes from the project's version in CMake, so there is one place to change it.
#pragma once

namespace trevane::shell {

inline constexpr const char* VERSION = TREVANE_VERSION;

}  // namespace trevane::shell
