// The service client: configuration, the token life cycle and the API calls. Tokens live only in
// memory, under one lock, so that threads meeting an expired token at the same moment cause one
// refresh, not one each; the HTTP transfers themselves run outside the lock and concurrently.
// Every answer is turned into a result or an ApiError here, and nothing secret (the password, a
// token) may reach an error text: the service's answers are quoted in details, so they are
// scrubbed before they are.
#include "service/kovira_api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "service/http_session.hpp"

#ifndef TREVANE_KOVIRA_API_BASE
#define TREVANE_KOVIRA_API_BASE "https://api.kovira.app"
#endif
#ifndef TREVANE_KOVIRA_SUPABASE_URL
#define TREVANE_KOVIRA_SUPABASE_URL "https://auth.kovira.app"
#endif
#ifndef TREVANE_KOVIRA_ANON_KEY
#define TREVANE_KOVIRA_ANON_KEY ""
#endif

namespace trevane::service {
namespace {

using nlohmann::json;

constexpr double REFRESH_MARGIN = 120.0;  // seconds before expiry when a token is renewed
constexpr double DEFAULT_EXPIRES_IN = 3600.0;
constexpr std::size_t DUPLICATES_CHUNK = 500;
constexpr std::size_t QUOTE_CHARS = 200;

constexpr http::Timeouts AUTH_TIMEOUTS{20, 20};
constexpr http::Timeouts API_TIMEOUTS{8, 30};
constexpr http::Timeouts UPLOAD_TIMEOUTS{8, 60};
constexpr http::Timeouts ANALYSIS_TIMEOUTS{8, 120};

bool is_fatal_status(long status) {
  return status == 400 || status == 403 || status == 404 || status == 413 || status == 422;
}

// The token endpoint refuses credentials (or the key) with a client error; a server error, a
// time-out or a rate limit only says it cannot answer now, and a photo waiting to be uploaded
// must not be given up for a brief outage of the authentication server.
bool refuses_credentials(long status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string scrub(std::string text, std::initializer_list<const std::string*> secrets) {
  for (const std::string* secret : secrets) {
    if (!secret || secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

// The reason a failed call gives: the JSON `detail` member as text, else the start of the body.
std::string error_detail(const std::string& body) {
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("detail");
    if (it != parsed.end() && !it->is_null())
      return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return base::cut_chars(body, QUOTE_CHARS);
}

json parse_success(const std::string& body, const std::string& what) {
  json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw UnreadableAnswer("réponse illisible du service (" + what + ") : pas du JSON");
  }
  return parsed;
}

std::int64_t photo_id_from(const json& answer) {
  const json* id = answer.is_object() && answer.contains("id") ? &answer["id"] : nullptr;
  if (id && id->is_number_integer()) return id->get<std::int64_t>();
  if (id && id->is_number_float()) {
    const double value = id->get<double>();
    if (value == std::floor(value)) return static_cast<std::int64_t>(value);
  }
  if (id && id->is_string()) {
    const std::string text = id->get<std::string>();
    std::size_t used = 0;
    try {
      const long long value = std::stoll(text, &used);
      while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
      if (used == text.size()) return value;
    } catch (const std::logic_error&) {
    }
  }
  throw UnreadableAnswer("réponse d'upload sans id de photo lisible");
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("lecture impossible : " + path.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("lecture impossible : " + path.string());
  return bytes;
}

// What an API call sends besides its route: nothing, a JSON text, or a multipart form.
// `idempotent`: the call may arrive twice without harm (a question, not an action).
struct Payload {
  std::optional<std::string> json_body;
  std::vector<http::FormPart> form;
  bool idempotent = false;
};

}  // namespace

ApiError::ApiError(int status_, std::string detail_, bool fatal_)
    : std::runtime_error("[" + (status_ == 0 ? std::string("réseau") : std::to_string(status_)) +
                         "] " + detail_),
      status(status_),
      detail(std::move(detail_)),
      fatal(fatal_) {}

std::string service_name(const std::filesystem::path& file) {
  return file.stem().string() + ".jpg";
}

std::string wire_file_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '%')
      out += "%25";
    else if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

ServiceConfig service_config(const shell::Config& config, const std::string& api_flag) {
  ServiceConfig service;
  service.api_base = without_trailing_slashes(
      !api_flag.empty() ? api_flag : config.kovira_api.value_or(TREVANE_KOVIRA_API_BASE));
  service.supabase_url =
      without_trailing_slashes(config.supabase_url.value_or(TREVANE_KOVIRA_SUPABASE_URL));
  service.anon_key = config.anon_key.value_or(TREVANE_KOVIRA_ANON_KEY);
  return service;
}

struct KoviraClient::Impl {
  std::string email;
  std::string password;
  std::string api_base;
  std::string supabase_url;
  std::string anon_key;
  http::Session session;

  std::function<double()> now = &base::now_epoch;
  std::optional<double> connect_override;
  std::optional<double> read_override;

  std::mutex auth_lock;  // guards the three token fields
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  double expires_at = 0;

  http::Timeouts effective(http::Timeouts t) const {
    return {connect_override.value_or(t.connect), read_override.value_or(t.read)};
  }

  // Callers hold auth_lock.
  json auth_request(const std::string& grant_type, const json& payload) {
    const std::string body = payload.dump();
    http::Request request;
    request.method = "POST";
    request.url = supabase_url + "/auth/v1/token?grant_type=" + grant_type;
    // libcurl drops a header written "Name:" with no value; "Name;" sends it empty, so a build
    // without a key still shows the server which header is missing its value.
    request.headers = {anon_key.empty() ? std::string("apikey;") : "apikey: " + anon_key,
                       "Content-Type: application/json"};
    request.body = &body;
    request.timeouts = effective(AUTH_TIMEOUTS);
    // A refresh token is good for one use: a second arrival would be refused.
    request.idempotent = grant_type == "password";
    http::Response response;
    try {
      response = session.perform(request);
    } catch (const http::TransportError& e) {
      throw ApiError(0, "Supabase injoignable : " + secret_free_locked(e.what()), false);
    }
    if (response.status != 200) {
      throw ApiError(static_cast<int>(response.status),
                     "auth Supabase refusée (" + grant_type +
                         ") : " + secret_free_locked(base::cut_chars(response.body, QUOTE_CHARS)),
                     grant_type == "password" && refuses_credentials(response.status));
    }
    json answer = parse_success(response.body, "auth " + grant_type);
    if (!answer.is_object() || !answer.contains("access_token") ||
        !answer["access_token"].is_string()) {
      throw UnreadableAnswer("réponse d'authentification sans access_token (" + grant_type + ")");
    }
    return answer;
  }

  // Callers hold auth_lock.
  void store_tokens(const json& answer) {
    access_token = answer["access_token"].get<std::string>();
    const auto refresh = answer.find("refresh_token");
    if (refresh != answer.end() && refresh->is_string()) {
      refresh_token = refresh->get<std::string>();
    } else {
      refresh_token.reset();
    }
    const auto expires_in = answer.find("expires_in");
    const double lifetime = expires_in != answer.end() && expires_in->is_number()
                                ? expires_in->get<double>()
                                : DEFAULT_EXPIRES_IN;
    expires_at = now() + lifetime;
  }

  // Callers hold auth_lock.
  void login_locked() {
    store_tokens(auth_request("password", {{"email", email}, {"password", password}}));
  }

  std::string token() {
    std::lock_guard lock(auth_lock);
    if (access_token && now() < expires_at - REFRESH_MARGIN) return *access_token;
    if (refresh_token) {
      try {
        store_tokens(auth_request("refresh_token", {{"refresh_token", *refresh_token}}));
        return *access_token;
      } catch (const ApiError&) {
        // A refused or unreachable refresh falls back on the password, silently.
      }
    }
    login_locked();
    return *access_token;
  }

  void drop_access_token() {
    std::lock_guard lock(auth_lock);
    access_token.reset();
  }

  // Removes the password and the tokens from a text quoted in an error. API calls pass the token
  // they sent rather than read the token fields, which need auth_lock.
  std::string secret_free(std::string text, const std::string* token_sent) const {
    return scrub(std::move(text), {&password, token_sent});
  }
  std::string secret_free_locked(std::string text) const {
    return scrub(std::move(text), {&password, access_token ? &*access_token : nullptr,
                                   refresh_token ? &*refresh_token : nullptr});
  }

  json request(const char* method, const std::string& path, const Payload& payload,
               http::Timeouts timeouts, bool retry_auth = true) {
    const std::string bearer = token();
    http::Request request;
    request.method = method;
    request.url = api_base + path;
    request.headers = {"Authorization: Bearer " + bearer, "X-Kovira-Client: trevane"};
    if (payload.json_body) {
      request.headers.push_back("Content-Type: application/json");
      request.body = &*payload.json_body;
    }
    request.form = payload.form;
    request.timeouts = effective(timeouts);
    request.idempotent = payload.idempotent || std::string_view(method) == "GET";

    http::Response response;
    try {
      response = session.perform(request);
    } catch (const http::TransportError& e) {
      ApiError error(0, "réseau : " + secret_free(e.what(), &bearer), false);
      error.may_have_arrived = e.may_have_arrived;
      throw error;
    }
    if (response.status == 401 && retry_auth) {
      drop_access_token();
      return this->request(method, path, payload, timeouts, false);
    }
    if (response.status >= 400) {
      const int status = static_cast<int>(response.status);
      ApiError error(status, secret_free(error_detail(response.body), &bearer),
                     is_fatal_status(status));
      error.may_have_arrived = status >= 500;
      throw error;
    }
    return parse_success(response.body, path);
  }
};

KoviraClient::KoviraClient(std::string email, std::string password, std::string api_base,
                           std::optional<std::string> supabase_url,
                           std::optional<std::string> anon_key)
    : email_(std::move(email)), impl_(std::make_unique<Impl>()) {
  // Every setting resolved by the caller (service_config), none read here.
  api_base_ = without_trailing_slashes(api_base.empty() ? std::string(TREVANE_KOVIRA_API_BASE)
                                                        : std::move(api_base));
  impl_->email = email_;
  impl_->password = std::move(password);
  impl_->api_base = api_base_;
  if (supabase_url && anon_key) {
    impl_->supabase_url = without_trailing_slashes(std::move(*supabase_url));
    impl_->anon_key = std::move(*anon_key);
  } else {
    impl_->supabase_url = without_trailing_slashes(TREVANE_KOVIRA_SUPABASE_URL);
    impl_->anon_key = TREVANE_KOVIRA_ANON_KEY;
  }
}

KoviraClient::KoviraClient(std::string email, std::string password, const ServiceConfig& service)
    : KoviraClient(std::move(email), std::move(password), service.api_base, service.supabase_url,
                   service.anon_key) {}

KoviraClient::~KoviraClient() = default;

void KoviraClient::set_test_hooks(ClientTestHooks hooks) {
  if (hooks.now) impl_->now = std::move(hooks.now);
  impl_->connect_override = hooks.connect_timeout;
  impl_->read_override = hooks.read_timeout;
}

double KoviraClient::upload_read_timeout() const {
  return impl_->read_override.value_or(UPLOAD_TIMEOUTS.read);
}

void KoviraClient::login() {
  std::lock_guard lock(impl_->auth_lock);
  impl_->login_locked();
}

void KoviraClient::ping_event(std::int64_t event_id) {
  check_duplicates(event_id, {});
}

nlohmann::json KoviraClient::list_events() {
  return impl_->request("GET", "/events?limit=100", {}, API_TIMEOUTS);
}

std::set<std::string> KoviraClient::check_duplicates(std::int64_t event_id,
                                                     const std::vector<std::string>& filenames) {
  const std::string path = "/events/" + std::to_string(event_id) + "/check-duplicates";
  std::set<std::string> held;
  // The event answers with the names it stores; each maps back to the one plain name asked.
  std::map<std::string, std::string> asked;
  std::vector<std::string> wire;
  wire.reserve(filenames.size());
  for (const auto& name : filenames) {
    wire.push_back(wire_file_name(name));
    asked.emplace(wire.back(), name);
  }
  // An empty list still makes one call: it proves the account may upload to the event.
  std::size_t start = 0;
  do {
    const std::size_t end = std::min(wire.size(), start + DUPLICATES_CHUNK);
    const json chunk(std::vector<std::string>(wire.begin() + static_cast<std::ptrdiff_t>(start),
                                              wire.begin() + static_cast<std::ptrdiff_t>(end)));
    const json answer = impl_->request("POST", path, {chunk.dump(), {}, true}, API_TIMEOUTS);
    if (!answer.is_object()) {
      throw UnreadableAnswer("réponse inattendue du service (" + path + ")");
    }
    const auto duplicates = answer.find("duplicates");
    if (duplicates != answer.end() && duplicates->is_array()) {
      for (const auto& name : *duplicates) {
        if (!name.is_string()) continue;
        if (const auto it = asked.find(name.get<std::string>()); it != asked.end())
          held.insert(it->second);
      }
    }
    start = end;
  } while (start < wire.size());
  return held;
}

std::int64_t KoviraClient::upload_photo(std::int64_t event_id, const std::filesystem::path& jpeg,
                                        const std::optional<std::vector<std::uint8_t>>& thumbnail,
                                        const std::optional<std::string>& filename) {
  const std::string name = filename.value_or(jpeg.filename().string());
  // The bytes are read once and kept: a resend after a 401 carries exactly the same content.
  const std::string file_bytes = read_whole_file(jpeg);
  const std::string thumb_bytes =
      thumbnail ? std::string(thumbnail->begin(), thumbnail->end()) : std::string();

  // Escaped here, so libcurl's own escaping of the form finds nothing left to change.
  Payload payload;
  payload.form.push_back({"file", wire_file_name(name), "image/jpeg", &file_bytes});
  if (thumbnail) {
    const std::string thumb_name =
        wire_file_name(std::filesystem::path(name).stem().string() + ".webp");
    payload.form.push_back({"thumbnail", thumb_name, "image/webp", &thumb_bytes});
  }
  const std::string path = "/events/" + std::to_string(event_id) + "/upload";
  return photo_id_from(impl_->request("POST", path, payload, UPLOAD_TIMEOUTS));
}

nlohmann::json KoviraClient::process_selected(std::int64_t event_id,
                                              const std::vector<std::int64_t>& ids) {
  const std::string path = "/events/" + std::to_string(event_id) + "/process-selected";
  return impl_->request("POST", path, {json(ids).dump(), {}}, ANALYSIS_TIMEOUTS);
}

}  // namespace trevane::service
