#include "panel/app.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/stop_signals.hpp"
#include "panel/guard.hpp"
#include "panel/http_server.hpp"
#include "panel/page.hpp"
#include "panel/panel.hpp"
#include "shell/desktop.hpp"
#include "shell/updater.hpp"
#include "shell/version.hpp"
#include "shell/window.hpp"

namespace trevane::panel {

namespace {

bool binds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int system_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// GET of a page URL with a time-out; the first `limit` bytes of the body, absent on any failure.
std::optional<std::string> fetch(const std::string& url, double timeout_s, std::size_t limit) {
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string host_port = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  httplib::Client client(host_port.substr(0, colon), std::atoi(host_port.c_str() + colon + 1));
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(timeout_s));
  client.set_connection_timeout(0, t.count());
  client.set_read_timeout(0, t.count());
  std::string body;
  auto res = client.Get(path.c_str(), [&](const char* data, std::size_t n) {
    body.append(data, std::min(n, limit - std::min(limit, body.size())));
    return body.size() < limit;
  });
  if (body.size() >= limit && (!res || res.error() == httplib::Error::Canceled)) return body;
  if (!res || res->status >= 400) return std::nullopt;
  return body;
}

// A stop signal stops the server, whose caller then stops the run and ends the process.
base::StopSignals stop_server_on_signals(httplib::Server& server) {
  return base::StopSignals([&server](int, int) { server.stop(); });
}

struct Server {
  explicit Server(const std::string& token) : http(token) {}
  PanelHttpServer http;
  std::thread thread;
  int port = 0;
};

// Waits for the server to answer its page, as a web view would, at most 80 times.
std::string wait_until_answering(int port) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 80; ++i) {
    if (fetch(url, 0.5, 1)) return url;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return url;
}

}  // namespace

AppOptions parse_app_options(const std::vector<std::string>& args) {
  AppOptions o;
  for (const auto& a : args) {
    if (a == "--no-reload")
      o.no_reload = true;
    else if (a == "--browser")
      o.browser = true;
    else if (a == "--window")
      o.window = true;
    else if (a == "-h" || a == "--help")
      o.help = true;
    else
      throw std::invalid_argument("arguments non reconnus : " + a);
  }
  return o;
}

std::string app_help_text() {
  return "usage: trevane [-h] [--no-reload] [--browser] [--window]\n\n"
         "Kovira Trevane — interface unique\n\n"
         "options:\n"
         "  -h, --help   affiche cette aide et quitte\n"
         "  --no-reload  désactive le rechargement automatique du code\n"
         "  --browser    force l'ouverture dans le navigateur (au lieu de la fenêtre native)\n"
         "  --window     force la fenêtre native (utile en mode développeur)\n";
}

int port_from_env(const char* value) {
  if (!value) return DEFAULT_PORT;
  std::string text = value;
  const auto first = text.find_first_not_of(" \t\n");
  const auto last = text.find_last_not_of(" \t\n");
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::size_t used = 0;
  int port = 0;
  try {
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || port < 0 || port > 65535)
    throw std::invalid_argument("TREVANE_PORT invalide : '" + std::string(value) + "'");
  return port;
}

std::optional<double> decode_time_limit_from_env(const char* value) {
  if (!value) return std::nullopt;
  const std::string text = value;
  std::size_t used = 0;
  double seconds = 0;
  try {
    seconds = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !(seconds > 0) || seconds > 1e6)
    throw std::invalid_argument("TREVANE_DECODE_TIME_LIMIT invalide : '" + text + "'");
  return seconds;
}

int find_free_port(int preferred) {
  for (int port = preferred; port <= preferred + 24 && port <= 65535; ++port)
    if (port > 0 && binds(port)) return port;
  return system_port();
}

bool instance_running(const std::string& url) {
  const auto body = fetch(url, 1.5, 4000);
  return body && body->find("Kovira Trevane") != std::string::npos;
}

int app_main(const std::vector<std::string>& raw_args, const shell::Config& config) {
  const shell::Locations& where = shell::locations();
  // Launch arguments of an installed program come from the desktop, not the photographer.
  const std::vector<std::string> args = where.is_bundle ? std::vector<std::string>{} : raw_args;
  AppOptions opts;
  try {
    opts = parse_app_options(args);
  } catch (const std::invalid_argument& e) {
    std::cerr << "usage: trevane [-h] [--no-reload] [--browser] [--window]\n"
              << "trevane: erreur : " << e.what() << "\n";
    return 2;
  }
  if (opts.help) {
    std::cout << app_help_text();
    return 0;
  }
  int port = 0;
  std::optional<double> time_limit;
  try {
    port = port_from_env(config.port ? config.port->c_str() : nullptr);
    time_limit = decode_time_limit_from_env(
        config.decode_time_limit ? config.decode_time_limit->c_str() : nullptr);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  try {
    where.migrate_legacy();
  } catch (const std::exception& e) {
    std::cerr << "Dossier de l'application inutilisable : " << e.what() << "\n";
    return 1;
  }
  // Kept in the panel only, never put back into the environment: the develop workers and the
  // desktop's tools started later would inherit it.
  const std::string token = session_token(config.token ? config.token->c_str() : nullptr);
  const bool reload = !where.is_bundle && !opts.no_reload;

  base::block_stop_signals();
  PanelSetup setup;
  setup.locations = where;
  setup.credentials = service::default_credential_context();
  setup.desktop = &shell::system_desktop();
  setup.token = token;
  setup.page = [reload] { return page_text(reload); };
  setup.update = shell::UpdateSettings::from_build_and(config);
  setup.service = service::service_config(config);
  if (time_limit) setup.decode_time_limit = *time_limit;
  setup.develop_time_limit = time_limit;
  Panel panel(std::move(setup));

  std::printf("Kovira Trevane v%s — 127.0.0.1:%d  (Ctrl-C pour quitter)\n", shell::VERSION, port);
  std::fflush(stdout);

  const std::string& ui = config.ui;
  const bool want_window =
      ui == "window" || opts.window || (where.is_bundle && !opts.browser && ui != "browser");
  const bool no_browser = config.no_browser;

  // The window's server, when the window was tried; the browser path reuses it if the window
  // then failed, rather than competing for the port.
  std::unique_ptr<Server> window_server;
  if (want_window && !reload) {
    const std::string reason = shell::window_unavailable_reason(config.has_display);
    if (!reason.empty()) {
      std::printf("  fenêtre native indisponible (%s) → navigateur\n", reason.c_str());
    } else {
      window_server = std::make_unique<Server>(token);
      panel.install(window_server->http);
      window_server->port = find_free_port(port);
      auto* srv = window_server.get();
      if (!srv->http.bind_to_port("127.0.0.1", srv->port)) {
        std::printf("  fenêtre native a échoué (port %d indisponible) → navigateur\n", srv->port);
        window_server.reset();
      } else {
        srv->thread = std::thread([srv] { srv->http.listen_after_bind(); });
        const std::string url = wait_until_answering(srv->port);
        try {
          shell::WindowOptions window;
          window.url = url;
          window.has_display = config.has_display;
          try {
            shell::start_updater();
          } catch (const std::exception& e) {
            std::printf("  updater ignoré (%s)\n", e.what());
          }
          window.on_update_item = [] {
            try {
              return shell::check_for_updates_now();
            } catch (const std::exception& e) {
              std::printf("  check MàJ ignoré (%s)\n", e.what());
              return false;
            }
          };
          // Without an update framework the page checks the feed itself and shows its banner.
          window.update_item_script =
              "typeof hooks === 'object' && typeof hooks.updateCheck === 'function' && "
              "hooks.updateCheck(true);";
          std::fflush(stdout);
          // A signal ends the process as closing the window does.
          const base::StopSignals end_on_signals([&panel](int, int) {
            panel.stop_run(5.0);
            std::fflush(stdout);
            std::_Exit(0);
          });
          shell::run_window(window, [](const std::string& why) {
            std::printf("  menu MàJ ignoré (%s)\n", why.c_str());
          });
          // Closing the window ends the process: a run stops where it is and resumes at the next
          // start on the same folder.
          panel.stop_run(5.0);
          std::fflush(stdout);
          std::_Exit(0);
        } catch (const std::exception& e) {
          std::printf("  fenêtre native a échoué (%s) → navigateur\n", e.what());
        }
      }
    }
  }

  if (window_server) {
    const std::string url = "http://127.0.0.1:" + std::to_string(window_server->port);
    if (!no_browser) shell::system_desktop().open(url);
    std::printf("Interface : %s/\n", url.c_str());
    std::fflush(stdout);
    const auto stopper = stop_server_on_signals(window_server->http);
    window_server->thread.join();
    panel.stop_run(5.0);
    std::fflush(stdout);
    std::_Exit(0);
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (instance_running(url)) {
    std::printf("Déjà lancé — ouverture de %s\n", url.c_str());
    std::fflush(stdout);
    if (!no_browser) shell::system_desktop().open(url);
    return 0;
  }
  PanelHttpServer http(token);
  panel.install(http);
  if (!http.bind_to_port("127.0.0.1", port)) {
    std::cerr << "Impossible d'écouter sur 127.0.0.1:" << port << " (port déjà pris ?)\n";
    return 1;
  }
  std::printf("Interface : %s/\n", url.c_str());
  std::fflush(stdout);
  std::thread opener;
  if (!no_browser)
    opener = std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      shell::system_desktop().open(url);
    });
  const auto stopper = stop_server_on_signals(http);
  http.listen_after_bind();
  if (opener.joinable()) opener.join();
  panel.stop_run(5.0);
  std::fflush(stdout);
  // Daemon-like end: whatever a stopped run still holds is let go with the process.
  std::_Exit(0);
}

}  // namespace trevane::panel
