// Sign in and out, and the account's events. The service is called outside the panel lock; only
// the swap of the account takes it, so a slow authentication server never blocks a status poll.
#include <algorithm>

#include "agent/log.hpp"
#include "panel/json_http.hpp"
#include "panel/panel.hpp"
#include "service/kovira_api.hpp"

namespace trevane::panel {

namespace {

// Returns at most the first ten bytes of a text field, so "2024-05-18T09:30:00Z" gives
// "2024-05-18". A missing key or a value that is not a string gives an empty string, which
// events() treats as undated.
std::string first_chars(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>().substr(0, 10);
}

}  // namespace

void Panel::login(const httplib::Request& req, httplib::Response& res) {
  const RequestBody body(req.body);
  const std::string body_email = trimmed(body.text("email"));
  std::string email = body_email;
  std::string password = body.text("password");
  const bool remember = body.boolean("remember", false);
  if (email.empty() || password.empty()) {
    const auto stored = service::load_credentials(setup_.credentials);
    if (!stored || stored->email.empty()) {
      send_json(res, {{"connected", false}, {"reason", "no_credentials"}});
      return;
    }
    email = stored->email;
    password = stored->password;
  }
  auto client = std::make_shared<service::KoviraClient>(email, password, setup_.service);
  try {
    client->login();
  } catch (const service::ApiError& e) {
    if (e.status == 400 || e.status == 401)
      throw HttpError(401,
                      "Connexion refusée : vérifie l'email et le mot de passe de ton compte "
                      "Kovira.");
    throw HttpError(401, "Connexion impossible : " + e.detail);
  }
  {
    std::lock_guard guard(lock_);
    account_.store(std::make_shared<const Account>(Account{client, email}));
  }
  ojson answer{{"connected", true}, {"email", email}};
  if (remember && !body_email.empty()) {
    const bool kept = service::save_credentials(setup_.credentials, email, password);
    answer["remembered"] = kept;
    // Signed in all the same; the photographer must know the next start will ask again.
    if (!kept) {
      answer["warning"] = service::NOT_REMEMBERED;
      agent::log(std::string("⚠ ") + service::NOT_REMEMBERED);
    }
  }
  send_json(res, answer);
}

void Panel::logout(const httplib::Request&, httplib::Response& res) {
  {
    std::lock_guard guard(lock_);
    account_.store(nullptr);
  }
  service::clear_credentials(setup_.credentials);
  send_json(res, {{"connected", false}});
}

void Panel::events(const httplib::Request&, httplib::Response& res) {
  // This local pointer keeps the client alive through the network call, even if a logout clears
  // the account meanwhile.
  const auto account = account_.load();
  if (!account) throw HttpError(401, "Pas connecté");
  nlohmann::json listed;
  try {
    listed = account->client->list_events();
  } catch (const service::ApiError& e) {
    throw HttpError(502, "Impossible de charger les events : " + e.detail);
  }
  std::vector<ojson> out;
  if (listed.is_array()) {
    for (const auto& ev : listed) {
      if (!ev.is_object()) continue;
      ojson item;
      // The id keeps whatever JSON type the service gave it, and is null when absent.
      item["id"] = ev.contains("id") ? ev["id"] : nlohmann::json(nullptr);
      std::string name;
      if (auto it = ev.find("name"); it != ev.end() && it->is_string()) name = *it;
      if (name.empty()) {
        const auto& id = item["id"];
        // A text id is used without JSON quotes and other types are dumped: the number 42 gives
        // "Event 42".
        name = "Event " + (id.is_string() ? id.get<std::string>() : id.dump());
      }
      item["name"] = name;
      std::string date = first_chars(ev, "date");
      if (date.empty()) date = first_chars(ev, "event_date");
      item["date"] = date;
      out.push_back(std::move(item));
    }
  }
  // Latest first; undated events last; equal dates keep the service's order.
  std::stable_sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) {
    const auto& da = a["date"].get_ref<const std::string&>();
    const auto& db = b["date"].get_ref<const std::string&>();
    // When just one date is empty, the dated event goes first. Otherwise dates compare as text,
    // which follows the calendar for year-first dates: "2024-05-18" comes before "2024-05-02".
    if (da.empty() != db.empty()) return db.empty();
    return da > db;
  });
  send_json(res, ojson(out));
}

}  // namespace trevane::panel
