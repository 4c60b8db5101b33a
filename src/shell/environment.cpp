// Config::from: the one place our programs' environment variables are named and read.
#include "shell/environment.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace trevane::shell {

namespace {

std::optional<std::string> non_empty(const EnvLookup& lookup, const char* name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Config Config::from(const EnvLookup& lookup) {
  Config c;
  c.home = lookup("HOME").value_or("");
  c.trevane_home = lookup("TREVANE_HOME");
  c.port = lookup("TREVANE_PORT");
  c.decode_time_limit = lookup("TREVANE_DECODE_TIME_LIMIT");
  c.token = lookup("TREVANE_TOKEN");
  c.ui = lookup("TREVANE_UI").value_or("");
  c.no_browser = non_empty(lookup, "TREVANE_NO_BROWSER").has_value();
  c.has_display = non_empty(lookup, "DISPLAY") || non_empty(lookup, "WAYLAND_DISPLAY");
  c.kovira_api = non_empty(lookup, "KOVIRA_API");
  c.supabase_url = non_empty(lookup, "KOVIRA_SUPABASE_URL");
  c.anon_key = non_empty(lookup, "KOVIRA_SUPABASE_ANON_KEY");
  c.email = lookup("KOVIRA_EMAIL");
  c.password = lookup("KOVIRA_PASSWORD");
  if (auto models = non_empty(lookup, "TREVANE_MODELS")) c.models_dir = *models;
  c.update_check_url = non_empty(lookup, "TREVANE_UPDATE_CHECK_URL");
  c.download_page_url = non_empty(lookup, "TREVANE_DOWNLOAD_PAGE_URL");
  c.web_domain = non_empty(lookup, "TREVANE_WEB_DOMAIN");
  c.update_loopback_http = lookup("TREVANE_UPDATE_LOOPBACK_HTTP").value_or("") == "1";
  c.develop_parent = lookup("TREVANE_DEVELOP_PARENT");
  return c;
}

Config Config::from_environment() {
  return from(process_env);
}

namespace {
// Two threads of a program without a main of ours may ask first at the same time.
std::mutex installed_mutex;
std::optional<Config> installed;
}  // namespace

void set_process_config(Config config) {
  std::lock_guard guard(installed_mutex);
  installed = std::move(config);
}

const Config& process_config() {
  std::lock_guard guard(installed_mutex);
  if (!installed) installed = Config::from_environment();
  return *installed;
}

}  // namespace trevane::shell
