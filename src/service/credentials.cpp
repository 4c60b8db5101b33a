// Credential lookup, remembering and forgetting; the state file; the agent's terminal prompt; and
// the libsecret-backed secret store.
//
// libsecret's synchronous calls block on D-Bus: with no daemon, a wedged one, or an unlock prompt
// on a display nobody watches, they can wait for a long time. Every call therefore runs with a
// GCancellable that a timer thread cancels at the deadline.
#include "service/credentials.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"

namespace trevane::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceName = "Kovira Trevane";
constexpr const char* kOlderCredentialsName = "credentials.json";

// ---- libsecret --------------------------------------------------------------------------------

// Items are matched on the two attributes alone (not on the schema name), so an item added by
// hand with `secret-tool store service "Kovira Trevane" account ...` is found too.
const SecretSchema* credential_schema() {
  static const SecretSchema* schema = secret_schema_new(
      "org.kovira.Trevane.Credentials", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
      SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

// Runs `call(cancellable)`, cancelling it once `limit` has passed. The call must not throw.
template <class Call>
auto with_deadline(std::chrono::milliseconds limit, Call&& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  timer.join();
  g_object_unref(cancellable);
  return result;
}

// ---- files ------------------------------------------------------------------------------------

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

nlohmann::json read_json_object(const fs::path& path) {
  const auto text = read_whole(path);
  if (!text) return nlohmann::json::object();
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : nlohmann::json::object();
}

std::string non_empty_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Created owner-only from the first byte rather than chmod-ed after the fact.
bool replace_file(const fs::path& path, const std::string& content) {
  try {
    base::write_file_atomic(path, content, {.mode = 0600});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<fs::path> older_credentials_files(const shell::Locations& where) {
  std::vector<fs::path> files{where.app_dir / kOlderCredentialsName};
  // An unknown program folder must not turn into a file in the current directory.
  if (!where.base_dir.empty()) files.push_back(where.base_dir / kOlderCredentialsName);
  return files;
}

void delete_older_credentials_files(const shell::Locations& where) {
  for (const auto& file : older_credentials_files(where)) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

std::string remembered_email(const shell::Locations& where) {
  return non_empty_string(read_state(where), "email");
}

// ---- prompt -----------------------------------------------------------------------------------

std::string strip(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Terminal settings to put back if a signal arrives while echo is off. Written before the handlers
// are installed and only read by them.
termios g_saved_termios{};
volatile sig_atomic_t g_echo_off = 0;

constexpr int kRestoreOnSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_terminal_and_reraise(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for its lifetime; the previous settings and signal dispositions return on every way
// out, including a signal that ends the process. Settings change at once without flushing, so a
// line typed or pasted ahead (the password, the answer that follows) is not thrown away.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kRestoreOnSignals); ++i)
      ::sigaction(kRestoreOnSignals[i], &sa, &previous_[i]);
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter still moves the cursor to the next line
    g_echo_off = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) restore();
  }
  ~EchoOff() {
    if (active_) restore();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore() {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    for (size_t i = 0; i < std::size(kRestoreOnSignals); ++i)
      ::sigaction(kRestoreOnSignals[i], &previous_[i], nullptr);
    active_ = false;
  }
  struct sigaction previous_[std::size(kRestoreOnSignals)]{};
  bool active_ = false;
};

std::optional<std::string> read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

// ---- LibsecretStore -----------------------------------------------------------------------------

LibsecretStore::LibsecretStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

std::optional<std::string> LibsecretStore::get(const std::string& email) {
  try {
    return with_deadline(deadline_, [&](GCancellable* cancel) -> std::optional<std::string> {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(credential_schema(), cancel, &error, "service",
                                                  kServiceName, "account", email.c_str(), nullptr);
      g_clear_error(&error);
      if (!secret) return std::nullopt;
      std::string password(secret);
      secret_password_free(secret);
      return password;
    });
  } catch (...) {  // no thread for the timer: treat as an unreachable store
    return std::nullopt;
  }
}

bool LibsecretStore::set(const std::string& email, const std::string& password) {
  try {
    const std::string label = std::string(kServiceName) + " (" + email + ")";
    return with_deadline(deadline_, [&](GCancellable* cancel) {
      GError* error = nullptr;
      const gboolean stored = secret_password_store_sync(
          credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), cancel,
          &error, "service", kServiceName, "account", email.c_str(), nullptr);
      g_clear_error(&error);
      return stored == TRUE;
    });
  } catch (...) {
    return false;
  }
}

void LibsecretStore::remove(const std::string& email) {
  try {
    with_deadline(deadline_, [&](GCancellable* cancel) {
      GError* error = nullptr;
      const gboolean removed =
          secret_password_clear_sync(credential_schema(), cancel, &error, "service", kServiceName,
                                     "account", email.c_str(), nullptr);
      g_clear_error(&error);
      return removed;
    });
  } catch (...) {
  }
}

bool LibsecretStore::reachable() {
  try {
    return with_deadline(deadline_, [&](GCancellable* cancel) {
      GError* error = nullptr;
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, &error);
      g_clear_error(&error);
      if (!service) return false;
      // Getting the proxy only needs the bus; a call proves the daemon is there.
      GVariant* reply = g_dbus_proxy_call_sync(
          G_DBUS_PROXY(service), "org.freedesktop.DBus.Properties.Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
          G_DBUS_CALL_FLAGS_NONE, -1, cancel, &error);
      g_clear_error(&error);
      g_object_unref(service);
      if (!reply) return false;
      g_variant_unref(reply);
      return true;
    });
  } catch (...) {
    return false;
  }
}

SecretStore& default_secret_store() {
  static LibsecretStore store;
  return store;
}

EnvLookup credentials_env(const shell::Config& config) {
  return [email = config.email, password = config.password](const char* name) {
    const std::string_view wanted(name);
    return wanted == "KOVIRA_EMAIL" ? email : wanted == "KOVIRA_PASSWORD" ? password : std::nullopt;
  };
}

CredentialContext default_credential_context() {
  return CredentialContext{shell::locations(), &default_secret_store(),
                           credentials_env(shell::process_config())};
}

// ---- state file ---------------------------------------------------------------------------------

nlohmann::json read_state(const shell::Locations& where) {
  return read_json_object(where.state_path);
}

nlohmann::json read_state() {
  return read_state(shell::locations());
}

bool write_state(const shell::Locations& where, const nlohmann::json& update) {
  try {
    where.ensure_dirs();
    nlohmann::json state = read_state(where);
    if (update.is_object()) state.update(update);
    // Replace rather than throw on bytes that are not UTF-8: the state is best-effort.
    const std::string text =
        state.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace) + "\n";
    return replace_file(where.state_path, text);
  } catch (const std::exception&) {
    return false;
  }
}

bool write_state(const nlohmann::json& update) {
  return write_state(shell::locations(), update);
}

// ---- lookup, remember, forget -------------------------------------------------------------------

std::optional<Credentials> load_credentials(const CredentialContext& ctx) {
  const auto env_email = ctx.env("KOVIRA_EMAIL");
  const auto env_password = ctx.env("KOVIRA_PASSWORD");
  if (env_email && !env_email->empty() && env_password && !env_password->empty())
    return Credentials{*env_email, *env_password};

  if (const std::string email = remembered_email(ctx.locations); !email.empty()) {
    if (auto password = ctx.secrets->get(email); password && !password->empty())
      return Credentials{email, std::move(*password)};
  }

  for (const auto& file : older_credentials_files(ctx.locations)) {
    const nlohmann::json older = read_json_object(file);
    std::string email = non_empty_string(older, "email");
    std::string password = non_empty_string(older, "password");
    if (!email.empty() && !password.empty())
      return Credentials{std::move(email), std::move(password)};
  }
  return std::nullopt;
}

std::optional<Credentials> load_credentials() {
  return load_credentials(default_credential_context());
}

bool save_credentials(const CredentialContext& ctx, const std::string& email,
                      const std::string& password) {
  write_state(ctx.locations, {{"email", email}});
  if (!ctx.secrets->set(email, password)) return false;
  delete_older_credentials_files(ctx.locations);
  return true;
}

bool save_credentials(const std::string& email, const std::string& password) {
  return save_credentials(default_credential_context(), email, password);
}

void clear_credentials(const CredentialContext& ctx) {
  if (const std::string email = remembered_email(ctx.locations); !email.empty())
    ctx.secrets->remove(email);
  write_state(ctx.locations, {{"email", nullptr}});
  delete_older_credentials_files(ctx.locations);
}

void clear_credentials() {
  clear_credentials(default_credential_context());
}

// ---- the agent's prompt -------------------------------------------------------------------------

CredentialsMissing::CredentialsMissing()
    : std::runtime_error(
          "Identifiants Kovira manquants : définis KOVIRA_EMAIL et KOVIRA_PASSWORD, ou lance "
          "l'agent depuis un terminal pour les saisir.") {}

PromptTerminal process_terminal() {
  return PromptTerminal{std::cin, std::cout, ::isatty(STDIN_FILENO) == 1,
                        []() -> std::optional<std::string> {
                          EchoOff quiet;
                          return read_line(std::cin);
                        }};
}

std::optional<Credentials> resolve_credentials(bool dry_run, const CredentialContext& ctx,
                                               PromptTerminal& term) {
  if (dry_run) return std::nullopt;
  if (auto found = load_credentials(ctx)) return found;
  if (!term.is_terminal) throw CredentialsMissing();

  term.out << "Connexion Kovira (compte photographe)\n"
           << "  email : " << std::flush;
  const auto email = read_line(term.in);
  if (!email) throw CredentialsMissing();
  term.out << "  mot de passe : " << std::flush;
  auto password = term.read_secret();
  if (!password) throw CredentialsMissing();
  term.out << "  Mémoriser ces identifiants pour les prochaines fois ? [o/N] " << std::flush;
  const std::string answer = strip(read_line(term.in).value_or(""));

  Credentials typed{strip(*email), std::move(*password)};
  if (!answer.empty() && (answer[0] == 'o' || answer[0] == 'O') &&
      !save_credentials(ctx, typed.email, typed.password))
    term.out << "  ⚠ " << NOT_REMEMBERED << "\n" << std::flush;
  return typed;
}

std::optional<Credentials> resolve_credentials(bool dry_run) {
  if (dry_run) return std::nullopt;
  PromptTerminal term = process_terminal();
  return resolve_credentials(dry_run, default_credential_context(), term);
}

}  // namespace trevane::service
