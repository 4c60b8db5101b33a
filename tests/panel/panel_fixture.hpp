// A real panel on a real socket: the application's routes on 127.0.0.1 with a temporary
// application folder, an in-memory secret store and a recording desktop, so tests see exactly
// what a page would see.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "panel/http_server.hpp"
#include "panel/panel.hpp"
#include "service/credentials.hpp"
#include "shell/recording_desktop.hpp"
#include "support/fixtures.hpp"

namespace trevane::panel {

// Keeps passwords in a map for the life of the object. The mutex is there because httplib handles
// requests on several threads. Setting an existing address replaces its password, and removing an
// unknown one does nothing.
class MemorySecrets : public service::SecretStore {
 public:
  std::optional<std::string> get(const std::string& email) override {
    std::lock_guard guard(mutex_);
    auto it = items_.find(email);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool set(const std::string& email, const std::string& password) override {
    std::lock_guard guard(mutex_);
    items_[email] = password;
    return true;
  }
  void remove(const std::string& email) override {
    std::lock_guard guard(mutex_);
    items_.erase(email);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// Sets or unsets an environment variable for the length of a scope, then restores what was there,
// including its absence. Copying is disabled because a second destructor would restore the old
// value again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since `setenv` may invalidate the pointer `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // The pointer is kept, not the text, so the name must outlive the object, as a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

// Status 0 means that no reply could be read. Header names are compared with their case, so a test
// must spell them as the server does.
struct Answer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  // Throws when the body is not JSON, which fails the test that asked for it.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Made of letters, digits and hyphens, so it can go into a header, a query or a script string
// without escaping.
inline constexpr const char* TEST_TOKEN = "tok-0123456789abcdefghijklmnopqrstu";

class PanelServer {
 public:
  // `secrets` null: the in-memory store of this server.
  explicit PanelServer(const std::filesystem::path& root,
                       service::SecretStore* secrets = nullptr,
                       std::function<std::string()> page = nullptr,
                       shell::UpdateSettings update = {}, ServerLimits limits = {});
  ~PanelServer();

  int port() const { return port_; }
  Panel& panel() { return *panel_; }
  shell::RecordingDesktop& desktop() { return desktop_; }
  const shell::Locations& locations() const { return locations_; }

  Answer get(const std::string& path_and_query);
  Answer post(const std::string& path, const std::string& body);
  Answer post_json(const std::string& path, const nlohmann::json& body) {
    return post(path, body.dump());
  }
  // Exactly these bytes on a fresh connection; the whole answer parsed.
  Answer raw(const std::string& request);

 private:
  shell::Locations locations_;
  MemorySecrets own_secrets_;
  shell::RecordingDesktop desktop_;
  std::unique_ptr<Panel> panel_;
  PanelHttpServer http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace trevane::panel
