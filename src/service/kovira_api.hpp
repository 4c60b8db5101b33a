// The system's only road to the Kovira service: signs the photographer in on the service's
// authentication server (GoTrue token endpoint), keeps the access token fresh, and calls the few
// API endpoints the agent and the panel need. Every failure is an ApiError that says whether
// trying again can help. One client is shared by every thread of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/cancelled.hpp"
#include "shell/environment.hpp"

namespace trevane::service {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string detail, bool fatal);
  int status;          // 0 when no answer came
  std::string detail;  // human-readable reason
  bool fatal;          // true when the same call cannot succeed later
  // The call may have taken effect on the service all the same: no answer came once connected
  // (a time-out, a connection cut), or the server failed (5xx) after receiving it.
  bool may_have_arrived = false;
};

// The service answered success with a body that cannot be used (not JSON, no photo id, no
// token). Not an ApiError: the call may well have taken effect on the service, so a caller that
// sends it again does so knowingly and sparingly.
class UnreadableAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceConfig {
  std::string api_base;
  std::string supabase_url;
  std::string anon_key;
};

// The name under which the event knows the photo of `file`, a source or the JPEG developed from
// it (they share the stem): the stem followed by ".jpg". Uploads, duplicate checks and the
// review's resync all name a photo with this, so a photo is found under the name it was sent as.
std::string service_name(const std::filesystem::path& file);

// A file name as the upload's form carries it, hence as the service stores it: "%", the double
// quote, the carriage return and the line feed percent-escaped ("%25", "%22", "%0D", "%0A"), every
// other byte as it is. Escaping the escape character keeps two names apart on the service
// ('q"uote.jpg' and 'q%22uote.jpg'), and a name without these four characters travels unchanged,
// as it always did. The client applies it to every name it sends; callers pass plain names.
std::string wire_file_name(const std::string& name);

// Where the service and its authentication server are: the flag (the agent's --api, when not
// empty) over the program's configuration (KOVIRA_API, KOVIRA_SUPABASE_URL,
// KOVIRA_SUPABASE_ANON_KEY) over the build's values; trailing "/" removed.
ServiceConfig service_config(const shell::Config& config, const std::string& api_flag = {});

// Seams for tests: a wall clock they can move and time-outs they can shorten. Production code
// never sets them.
struct ClientTestHooks {
  std::function<double()> now;            // seconds since the epoch; empty: the system clock
  std::optional<double> connect_timeout;  // replaces every connection time-out, in seconds
  std::optional<double> read_timeout;     // replaces every read time-out, in seconds
};

class KoviraClient {
 public:
  // Where `service` says.
  KoviraClient(std::string email, std::string password, const ServiceConfig& service);
  // api_base empty means the build's; the authentication settings, unless both are given, the
  // build's.
  KoviraClient(std::string email, std::string password, std::string api_base = {},
               std::optional<std::string> supabase_url = std::nullopt,
               std::optional<std::string> anon_key = std::nullopt);
  ~KoviraClient();
  KoviraClient(const KoviraClient&) = delete;
  KoviraClient& operator=(const KoviraClient&) = delete;

  void login();
  void ping_event(std::int64_t event_id);
  nlohmann::json list_events();
  // Which of these plain names the event holds (each asked under its wire form).
  std::set<std::string> check_duplicates(std::int64_t event_id,
                                         const std::vector<std::string>& filenames);
  // `filename`: the plain name the event will hold the photo under (default: the file's name).
  std::int64_t upload_photo(std::int64_t event_id, const std::filesystem::path& jpeg,
                            const std::optional<std::vector<std::uint8_t>>& thumbnail,
                            const std::optional<std::string>& filename = std::nullopt);
  nlohmann::json process_selected(std::int64_t event_id, const std::vector<std::int64_t>& ids);

  // Call before the client is shared between threads.
  void set_test_hooks(ClientTestHooks hooks);
  // Seconds an upload may wait for its answer before the client gives up on it.
  double upload_read_timeout() const;

  const std::string& email() const { return email_; }
  const std::string& api_base() const { return api_base_; }

 private:
  struct Impl;
  std::string email_;
  std::string api_base_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevane::service
