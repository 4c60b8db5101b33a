// The environment as our programs read it, once: which variables count, what an empty one means,
// and the update feed's environment over the build's values.
#include "shell/environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/update.hpp"

namespace trevane::shell {
namespace {

Config config_of(const std::map<std::string, std::string>& env) {
  return Config::from([&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

TEST(Config, ReadsEachVariableOnceAndAnEmptyOneAsUnsetWhereThatIsItsMeaning) {
  const Config none = config_of({});
  EXPECT_EQ(none.trevane_home, std::nullopt);
  EXPECT_EQ(none.token, std::nullopt);
  EXPECT_FALSE(none.no_browser);
  EXPECT_FALSE(none.has_display);
  EXPECT_EQ(none.kovira_api, std::nullopt);
  EXPECT_EQ(none.models_dir, std::nullopt);

  const Config empty = config_of({{"TREVANE_HOME", ""},
                                  {"TREVANE_TOKEN", ""},
                                  {"TREVANE_NO_BROWSER", ""},
                                  {"DISPLAY", ""},
                                  {"KOVIRA_API", ""},
                                  {"TREVANE_MODELS", ""},
                                  {"KOVIRA_EMAIL", ""}});
  // Kept as set where the reader gives empty its own meaning (the default home, a drawn token,
  // an e-mail without its password)...
  EXPECT_EQ(empty.trevane_home, "");
  EXPECT_EQ(empty.token, "");
  EXPECT_EQ(empty.email, "");
  // ...and as unset everywhere else.
  EXPECT_FALSE(empty.no_browser);
  EXPECT_FALSE(empty.has_display);
  EXPECT_EQ(empty.kovira_api, std::nullopt);
  EXPECT_EQ(empty.models_dir, std::nullopt);

  const Config set = config_of({{"HOME", "/home/ana"},
                                {"TREVANE_PORT", "8800"},
                                {"TREVANE_UI", "browser"},
                                {"TREVANE_NO_BROWSER", "1"},
                                {"WAYLAND_DISPLAY", "wayland-0"},
                                {"TREVANE_MODELS", "/opt/models"},
                                {"TREVANE_UPDATE_LOOPBACK_HTTP", "1"}});
  EXPECT_EQ(set.home, "/home/ana");
  EXPECT_EQ(set.port, "8800");
  EXPECT_EQ(set.ui, "browser");
  EXPECT_TRUE(set.no_browser);
  EXPECT_TRUE(set.has_display);
  EXPECT_EQ(set.models_dir, std::filesystem::path("/opt/models"));
  EXPECT_TRUE(set.update_loopback_http);
}

TEST(UpdateSettings, TheEnvironmentOverTheBuildsValues) {
  const UpdateSettings built = UpdateSettings::from_build_and(Config{});
  EXPECT_FALSE(built.allow_loopback_http);
  const UpdateSettings over = UpdateSettings::from_build_and(
      config_of({{"TREVANE_UPDATE_CHECK_URL", "http://127.0.0.1:9/v.json"},
                 {"TREVANE_WEB_DOMAIN", "Staging.Kovira.Test"},
                 {"TREVANE_DOWNLOAD_PAGE_URL", ""}}));
  EXPECT_EQ(over.check_url, "http://127.0.0.1:9/v.json");
  EXPECT_EQ(over.web_domain, "staging.kovira.test");
  EXPECT_EQ(over.download_page_url, built.download_page_url);  // empty: the build's
}

}  // namespace
}  // namespace trevane::shell
