// The fake service runs cpp-httplib on its own thread. Each request is recorded when it arrives
// and completed with its status when answered, under one mutex that also guards the accounts,
// tokens, events and injected faults. Token validity uses the real steady clock: tests that move
// a client's clock do not move the fake's.
#include "support/kovira/fake_kovira.hpp"

#include <httplib.h>

#include <cmath>
#include <stdexcept>

namespace trevane::testing {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string strip_bearer(const std::string& header) {
  const std::string prefix = "Bearer ";
  // Another scheme or a missing header gives an empty string, which matches no issued token.
  return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

std::string query_of(const std::string& target) {
  const auto at = target.find('?');
  // The question mark is left out: "/events?a=1" gives "a=1".
  return at == std::string::npos ? std::string() : target.substr(at + 1);
}

}  // namespace

const char* route_name(FakeRoute route) {
  switch (route) {
    case FakeRoute::password_grant:
      return "password_grant";
    case FakeRoute::refresh_grant:
      return "refresh_grant";
    case FakeRoute::events:
      return "events";
    case FakeRoute::check_duplicates:
      return "check_duplicates";
    case FakeRoute::upload:
      return "upload";
    case FakeRoute::process_selected:
      return "process_selected";
    case FakeRoute::other:
      return "other";
  }
  // Reached only by a value outside the enumeration, so callers still get a printable name.
  return "other";
}

const FakePart* FakeRequest::part(const std::string& name) const {
  // The first part of that name wins. The pointer leads into this request and is valid only as
  // long as its parts are.
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeFault FakeFault::json(int status, const nlohmann::json& body) {
  FakeFault f;
  f.status = status;
  f.body = body.dump();
  return f;
}

FakeFault FakeFault::text(int status, std::string body, std::string content_type) {
  FakeFault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

// A stall only delays: after the wait serve() goes on to the normal answer.
FakeFault FakeFault::stalled(std::chrono::milliseconds how_long) {
  FakeFault f;
  f.kind = Kind::stall;
  f.stall = how_long;
  return f;
}

FakeFault FakeFault::cut_connection() {
  FakeFault f;
  f.kind = Kind::cut;
  // Requests that meet this fault are recorded with status 0, not this value.
  f.status = 200;
  return f;
}

FakeFault FakeFault::after_serving() const {
  FakeFault f = *this;
  f.served_first = true;
  return f;
}

// The parameter has been moved from, so the port is read from options_, which therefore has to be
// declared before port_.
FakeKovira::FakeKovira(Options options) : options_(std::move(options)), port_(options_.port) {
  start();
}

FakeKovira::~FakeKovira() {
  stop();
}

std::string FakeKovira::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Used by the constructor and by come_back(). A port chosen by the system on the first run is kept
// in port_, so a restart binds the same one and url() stays valid.
void FakeKovira::start() {
  auto server = std::make_unique<httplib::Server>();
  // Idle keep-alive connections hold a worker each; a short keep-alive lets go_down() finish
  // quickly, and a generous count lets a client reuse its connections as it would in production.
  server->set_keep_alive_timeout(1);
  server->set_keep_alive_max_count(1000);
  // The server takes ownership of the pool. A held request occupies its worker, so gathering more
  // than 16 at once could only end by time-out.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  install_routes(*server);
  if (port_ == 0) {
    port_ = server->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("fake Kovira: no free port");
  } else if (!server->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("fake Kovira: port " + std::to_string(port_) + " is taken");
  }
  {
    // Must be cleared before requests arrive, or stalls and gatherings after a restart would end
    // at once.
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  // Stored only once the port is bound, so a failed bind leaves server_ empty and come_back() can
  // try again.
  server_ = std::move(server);
  // The thread keeps a bare pointer to the server; stop() joins the thread before destroying the
  // server.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // Server::stop() does nothing until the accept loop has started, so a quick go_down() would
  // otherwise leave the server running for ever.
  for (int waited = 0; !server_->is_running(); ++waited) {
    if (waited == 5000) throw std::runtime_error("fake Kovira: server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeKovira::stop() {
  // Makes a second call harmless, as when the destructor follows go_down().
  if (!server_) return;
  {
    // The flag changes under the mutex so that a handler cannot test it, miss the notification and
    // then sleep on. The lock is released before the join, because handlers need it to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;  // releases stalled and gathered handlers
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void FakeKovira::go_down() {
  stop();
}

void FakeKovira::come_back() {
  // Accounts, tokens, uploads, recorded requests and queued faults survive the outage, since
  // stop() discards nothing but the server and its thread.
  if (!server_) start();
}

bool FakeKovira::wait_or_stop(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // True after the full wait, false when the fake is stopping. The mutex is free during the wait,
  // so other requests go on.
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

void FakeKovira::install_routes(httplib::Server& server) {
  server.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string grant = req.get_param_value("grant_type");
    // The grant decides under which route the request is recorded and which queue of faults it
    // draws from.
    const FakeRoute route = grant == "password"        ? FakeRoute::password_grant
                            : grant == "refresh_token" ? FakeRoute::refresh_grant
                                                       : FakeRoute::other;
    serve(route, req, res, [this, route](const httplib::Request& q, httplib::Response& r) {
      answer_token(q, r, route);
    });
  });
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    serve(FakeRoute::events, req, res, [this](const httplib::Request& q, httplib::Response& r) {
      if (!authorized(q, r)) return;
      // A configured answer replaces the whole list, but still only for a valid token.
      if (options_.events_answer) {
        send_json(r, 200, *options_.events_answer);
        return;
      }
      json events = json::array();
      for (auto id : options_.events) {
        events.push_back({{"id", id},
                          {"name", "Course " + std::to_string(id)},
                          {"date", "2024-05-12"},
                          {"event_date", "2024-05-12"}});
      }
      send_json(r, 200, events);
    });
  });
  // The pattern lets negative ids through, so they are recorded under this route and judged by
  // known_event(). The captured digits become matches[1].
  server.Post(R"(/events/(-?\d+)/check-duplicates)",
              [this](const httplib::Request& req, httplib::Response& res) {
                serve(FakeRoute::check_duplicates, req, res,
                      [this](const httplib::Request& q, httplib::Response& r) {
                        answer_check_duplicates(q, r);
                      });
              });
  server.Post(
      R"(/events/(-?\d+)/upload)", [this](const httplib::Request& req, httplib::Response& res) {
        serve(FakeRoute::upload, req, res,
              [this](const httplib::Request& q, httplib::Response& r) { answer_upload(q, r); });
      });
  server.Post(R"(/events/(-?\d+)/process-selected)",
              [this](const httplib::Request& req, httplib::Response& res) {
                serve(FakeRoute::process_selected, req, res,
                      [this](const httplib::Request& q, httplib::Response& r) {
                        answer_process_selected(q, r);
                      });
              });
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    serve(FakeRoute::other, req, res, [](const httplib::Request&, httplib::Response& r) {
      send_json(r, 404, {{"detail", "Not Found"}});
    });
  };
  // The catch-all patterns go last, because cpp-httplib tries handlers in the order they were
  // registered.
  server.Get(".*", unknown);
  server.Post(".*", unknown);
}

void FakeKovira::serve(
    FakeRoute route, const httplib::Request& req, httplib::Response& res,
    const std::function<void(const httplib::Request&, httplib::Response&)>& normal) {
  FakeRequest record;
  record.route = route;
  record.method = req.method;
  record.path = req.path;
  record.query = query_of(req.target);
  record.authorization = req.get_header_value("Authorization");
  record.apikey = req.get_header_value("apikey");
  record.client = req.get_header_value("X-Kovira-Client");
  record.content_type = req.get_header_value("Content-Type");
  record.body = req.body;
  for (const auto& [name, file] : req.files) {
    record.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }

  // Copied out of the queue: the handler runs without the lock.
  FakeFault fault;
  bool faulty = false;
  std::size_t index;
  {
    std::unique_lock lock(mutex_);
    index = requests_base_ + requests_.size();
    requests_.push_back(record);
    auto& pending = faults_[route];
    if (!pending.empty()) {
      fault = pending.front();
      faulty = true;
      pending.erase(pending.begin());
    }
    const int now_in = ++in_flight_[route];
    peak_[route] = std::max(peak_[route], now_in);
    changed_.notify_all();
    if (auto g = gathers_.find(route); g != gathers_.end()) {
      Gathering& gathering = g->second;
      if (now_in >= gathering.count) gathering.reached = true;
      changed_.wait_for(lock, gathering.max_wait, [&] { return stopping_ || gathering.reached; });
    }
  }

  if (faulty && fault.served_first) normal(req, res);
  const bool cut = faulty && fault.kind == FakeFault::Kind::cut;
  if (faulty && fault.kind == FakeFault::Kind::stall) {
    wait_or_stop(fault.stall);
    // The answer comes late, after the client has given up; served now unless it already was.
    if (!fault.served_first) normal(req, res);
  } else if (!faulty) {
    normal(req, res);
  } else if (!cut) {
    res.status = fault.status;
    res.set_content(fault.body, fault.content_type.c_str());
  } else {
    // The headers promise a body that never comes: the provider gives up before its first byte
    // and cpp-httplib closes the connection.
    res.status = 200;
    res.body.clear();
    res.set_content_provider(1024, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  }

  FakeRequest done;
  std::function<void(const FakeRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    --in_flight_[route];
    record.status = cut ? 0 : res.status;
    if (!cut) record.answer = res.body;
    if (index >= requests_base_) {
      requests_[index - requests_base_].status = record.status;
      requests_[index - requests_base_].answer = record.answer;
    }
    done = std::move(record);
    observer = observer_;
  }
  if (observer) observer(done);
}

void FakeKovira::answer_token(const httplib::Request& req, httplib::Response& res,
                              FakeRoute grant) {
  // An empty configured key switches this check off.
  if (!options_.anon_key.empty() && req.get_header_value("apikey") != options_.anon_key) {
    send_json(res, 401, {{"message", "Invalid API key"}});
    return;
  }
  // With exceptions off, malformed JSON becomes a discarded value, which is not an object and gets
  // the same 400 as a wrong grant.
  const json body = json::parse(req.body, nullptr, false);
  if (grant == FakeRoute::other || !body.is_object()) {
    send_json(res, 400, {{"error", "unsupported_grant_type"}});
    return;
  }
  // Held from the check to the issue of new tokens, so two requests with the same refresh token
  // cannot both succeed.
  std::lock_guard lock(mutex_);
  if (grant == FakeRoute::password_grant) {
    if (body.value("email", "") != options_.email ||
        body.value("password", "") != options_.password) {
      send_json(res, 400,
                {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
      return;
    }
  } else {
    const std::string presented = body.value("refresh_token", "");
    // Erasing is both the check and the use: a refresh token works once, and presenting it again
    // is refused.
    if (!refresh_tokens_.erase(presented)) {
      send_json(res, 400,
                {{"error", "invalid_grant"},
                 {"error_description", "Invalid Refresh Token: Already Used"}});
      return;
    }
  }
  const int n = next_token_++;
  const std::string access = "access-" + std::to_string(n);
  // Without a configured lifetime, tokens last an hour and the answer leaves out expires_in.
  const double lifetime = expires_in_.value_or(3600);
  // Converted to milliseconds so that fractions count: 0.5 gives 500 ms. Zero or less makes a
  // token that has already expired.
  access_tokens_[access] = {steady_clock::now() +
                            std::chrono::milliseconds(static_cast<long long>(lifetime * 1000))};
  json answer = {{"access_token", access}, {"token_type", "bearer"}};
  if (expires_in_) {
    // GoTrue writes whole seconds; keep fractions only when a test asks for them.
    const double whole = std::floor(*expires_in_);
    // 60.0 is sent as 60, while 0.5 stays 0.5.
    answer["expires_in"] =
        whole == *expires_in_ ? json(static_cast<long long>(whole)) : json(*expires_in_);
  }
  // When this is off, a refresh still consumes the old token, so the client has none left
  // afterwards.
  if (issue_refresh_) {
    const std::string refresh = "refresh-" + std::to_string(n);
    refresh_tokens_.insert(refresh);
    answer["refresh_token"] = refresh;
  }
  send_json(res, 200, answer);
}

// Writes the 401 itself, so a caller simply returns on false. It takes the mutex, so callers must
// not hold it yet.
bool FakeKovira::authorized(const httplib::Request& req, httplib::Response& res) {
  const std::string token = strip_bearer(req.get_header_value("Authorization"));
  {
    std::lock_guard lock(mutex_);
    const auto it = access_tokens_.find(token);
    if (it != access_tokens_.end() && steady_clock::now() < it->second.expires) return true;
  }
  send_json(res, 401, {{"detail", "Jeton invalide ou expiré"}});
  return false;
}

bool FakeKovira::known_event(const httplib::Request& req, httplib::Response& res,
                             std::int64_t& event_id) {
  event_id = std::stoll(req.matches[1].str());
  for (auto id : options_.events) {
    if (id == event_id) return true;
  }
  send_json(res, 404, {{"detail", "Event introuvable"}});
  return false;
}

void FakeKovira::answer_check_duplicates(const httplib::Request& req, httplib::Response& res) {
  std::int64_t event_id;
  // The order matters: a bad token gives 401 before an unknown event gives 404, and event_id is
  // set only once known_event() has run.
  if (!authorized(req, res) || !known_event(req, res, event_id)) return;
  const json names = json::parse(req.body, nullptr, false);
  if (!names.is_array()) {
    send_json(res, 422, {{"detail", "liste de noms attendue"}});
    return;
  }
  json duplicates = json::array();
  std::lock_guard lock(mutex_);
  // An event without names gets an empty set here, so nothing is reported as a duplicate for it.
  const auto& held = held_[event_id];
  for (const auto& name : names) {
    if (name.is_string() && held.count(name.get<std::string>())) duplicates.push_back(name);
  }
  send_json(res, 200, {{"duplicates", duplicates}});
}

void FakeKovira::answer_upload(const httplib::Request& req, httplib::Response& res) {
  std::int64_t event_id;
  if (!authorized(req, res) || !known_event(req, res, event_id)) return;
  if (!req.has_file("file")) {
    send_json(res, 422, {{"detail", "fichier manquant"}});
    return;
  }
  const auto file = req.get_file_value("file");
  // The id is 0 until the lock is taken below.
  StoredUpload stored{0, event_id, file.filename, file.content, std::nullopt, std::nullopt};
  if (req.has_file("thumbnail")) {
    const auto thumb = req.get_file_value("thumbnail");
    stored.thumbnail = thumb.content;
    stored.thumbnail_filename = thumb.filename;
  }
  std::lock_guard lock(mutex_);
  // Numbered and stored under one lock, so ids rise in the order of uploads_.
  stored.id = next_photo_id_++;
  // From now on check-duplicates reports this name. A second upload of it is still accepted and
  // gets its own id.
  held_[event_id].insert(stored.filename);
  uploads_.push_back(stored);
  send_json(res, 200, {{"id", stored.id}});
}

void FakeKovira::answer_process_selected(const httplib::Request& req, httplib::Response& res) {
  std::int64_t event_id;
  if (!authorized(req, res) || !known_event(req, res, event_id)) return;
  const json ids = json::parse(req.body, nullptr, false);
  if (!ids.is_array()) {
    send_json(res, 422, {{"detail", "liste d'ids attendue"}});
    return;
  }
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    if (id.is_number_integer()) processed_.push_back(id.get<std::int64_t>());
  }
  // Counts the whole list, while only integers were stored: [1, "x"] answers 2 and adds one id.
  send_json(res, 200, {{"queued", ids.size()}});
}

void FakeKovira::set_expires_in(std::optional<double> seconds) {
  // Affects tokens issued from now on; the expiry of earlier ones is already fixed.
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

void FakeKovira::set_issue_refresh_tokens(bool issue) {
  std::lock_guard lock(mutex_);
  issue_refresh_ = issue;
}

void FakeKovira::revoke_access_tokens() {
  std::lock_guard lock(mutex_);
  // Refresh tokens are kept, so a client can recover by refreshing.
  access_tokens_.clear();
}

void FakeKovira::hold(std::int64_t event_id, const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  held_[event_id].insert(names.begin(), names.end());
}

std::set<std::string> FakeKovira::held(std::int64_t event_id) const {
  std::lock_guard lock(mutex_);
  // A lookup by find() leaves the map unchanged, which a const method needs.
  const auto it = held_.find(event_id);
  return it == held_.end() ? std::set<std::string>{} : it->second;
}

void FakeKovira::fail_next(FakeRoute route, FakeFault fault, int times) {
  std::lock_guard lock(mutex_);
  // Joins the end of the route's queue, behind faults that are still waiting.
  for (int i = 0; i < times; ++i) faults_[route].push_back(fault);
}

void FakeKovira::clear_faults(FakeRoute route) {
  std::lock_guard lock(mutex_);
  faults_[route].clear();
}

void FakeKovira::gather(FakeRoute route, int count, std::chrono::milliseconds max_wait) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier gathering on this route, including one already reached, so requests are
  // held afresh.
  gathers_[route] = Gathering{count, max_wait};
}

int FakeKovira::peak_in_flight(FakeRoute route) const {
  std::lock_guard lock(mutex_);
  // The highest figure since the fake was built; neither clear_requests() nor a restart resets it.
  const auto it = peak_.find(route);
  return it == peak_.end() ? 0 : it->second;
}

std::vector<FakeRequest> FakeKovira::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, which may include requests still being answered, whose final status is not filled in
  // yet.
  return requests_;
}

std::vector<FakeRequest> FakeKovira::requests(FakeRoute route) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> found;
  for (const auto& r : requests_) {
    if (r.route == route) found.push_back(r);
  }
  return found;
}

std::size_t FakeKovira::count(FakeRoute route) const {
  return requests(route).size();
}

void FakeKovira::clear_requests() {
  std::lock_guard lock(mutex_);
  // Moving the base first keeps the numbers of requests in progress from pointing at newer
  // entries.
  requests_base_ += requests_.size();
  requests_.clear();
}

void FakeKovira::on_request(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard lock(mutex_);
  // A request that is just finishing may already have copied the previous observer and still call
  // it.
  observer_ = std::move(observer);
}

std::vector<FakeKovira::StoredUpload> FakeKovira::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::int64_t> FakeKovira::processed() const {
  std::lock_guard lock(mutex_);
  return processed_;
}

}  // namespace trevane::testing
