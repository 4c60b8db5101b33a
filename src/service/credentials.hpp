// Where the photographer's credentials come from and where they are remembered. The password lives
// only in the desktop's secret store (Secret Service, through libsecret); the e-mail address, which
// is not sensitive, lives in "app_state.json" of the application folder. Credential files written
// by older versions are still read, and deleted as soon as the password is safely in the store or
// the user signs out.
//
// Nothing here raises for a storage problem: an unreachable secret store looks empty and refuses
// to remember, unreadable files are skipped, failed deletions are ignored. The one exception is the
// agent's command line with no credentials and no terminal to ask on.
//
// The password never reaches a file we write, a log line, an error text or a command line.
//
// Every operation takes a `CredentialContext` (locations, secret store, environment) so tests run
// against a temporary folder and an in-memory store; the overloads without one use the process's.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/config.hpp"

namespace trevane::service {

struct Credentials {
  std::string email;
  std::string password;
  bool operator==(const Credentials&) const = default;
};

// Passwords keyed by e-mail address. Implementations never throw: a store that cannot be reached
// answers absent to `get` and false to `set`.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> get(const std::string& email) = 0;
  virtual bool set(const std::string& email, const std::string& password) = 0;
  virtual void remove(const std::string& email) = 0;
};

// The Secret Service of the session bus: items with the attributes service = "Kovira Trevane" and
// account = the e-mail, in the default collection. Each call gives up after `deadline` (the daemon
// may be missing, hung, or waiting on an unlock prompt nobody will answer), so a broken desktop
// costs the caller a few seconds at most.
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  std::optional<std::string> get(const std::string& email) override;
  bool set(const std::string& email, const std::string& password) override;
  void remove(const std::string& email) override;
  // Whether a Secret Service answers on the session bus within the deadline.
  bool reachable();

 private:
  std::chrono::milliseconds deadline_;
};

// The process's store (a LibsecretStore), shared by every thread.
SecretStore& default_secret_store();

// Value of an environment variable, absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// KOVIRA_EMAIL and KOVIRA_PASSWORD as the program's configuration holds them.
EnvLookup credentials_env(const shell::Config& config);

struct CredentialContext {
  shell::Locations locations;
  SecretStore* secrets = nullptr;  // never null in a usable context
  EnvLookup env = credentials_env(shell::process_config());
};

// Process locations, the libsecret store and the real environment.
CredentialContext default_credential_context();

// Lookup, first match wins: KOVIRA_EMAIL with KOVIRA_PASSWORD (both set and non-empty); the state
// file's e-mail with its password from the secret store; the older credentials files, the
// application folder's first, then the program folder's. Absent when none gives both.
std::optional<Credentials> load_credentials(const CredentialContext& ctx);
std::optional<Credentials> load_credentials();

// Writes the e-mail into the state file and the password into the secret store. Only when the
// store accepts it are the older credentials files deleted; a refusal leaves them and means the
// password will be asked again next time, which the caller tells the photographer
// (NOT_REMEMBERED). True when the password is in the store.
bool save_credentials(const CredentialContext& ctx, const std::string& email,
                      const std::string& password);
bool save_credentials(const std::string& email, const std::string& password);

// What the photographer reads when "remember" could not keep the password.
inline constexpr const char* NOT_REMEMBERED =
    "Mot de passe non mémorisé : le trousseau du système (Secret Service) ne répond pas ; il te "
    "sera redemandé au prochain lancement.";

// Sign-out: the remembered account's secret goes, the state's e-mail becomes null, the older
// credentials files are deleted.
void clear_credentials(const CredentialContext& ctx);
void clear_credentials();

// The state file as a JSON object; empty when missing, unreadable, not JSON or not an object.
nlohmann::json read_state(const shell::Locations& where);
nlohmann::json read_state();

// Merges the keys of `update` (an object) into the state file and rewrites it whole, atomically
// and readable by the owner only. False when the file could not be written.
bool write_state(const shell::Locations& where, const nlohmann::json& update);
bool write_state(const nlohmann::json& update);

// The agent's command line has neither credentials nor a terminal to ask for them on.
class CredentialsMissing : public std::runtime_error {
 public:
  CredentialsMissing();
};

// Where the interactive prompt talks. `read_secret` reads one line from `in` without echoing it;
// absent at end of input.
struct PromptTerminal {
  std::istream& in;
  std::ostream& out;
  bool is_terminal = false;
  std::function<std::optional<std::string>()> read_secret;
};

// Standard input and output; the password is read with echo off, and the terminal's settings come
// back even when the read is interrupted by an error or a signal.
PromptTerminal process_terminal();

// The agent's command line: absent in a dry run (no client is made); otherwise the lookup, and
// failing that the photographer is asked on the terminal and may choose to have the credentials
// remembered. Throws CredentialsMissing without a terminal or when input ends mid-prompt.
std::optional<Credentials> resolve_credentials(bool dry_run, const CredentialContext& ctx,
                                               PromptTerminal& term);
std::optional<Credentials> resolve_credentials(bool dry_run);

}  // namespace trevane::service
