#include "agent/command_line.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/log.hpp"
#include "base/stop_signals.hpp"
#include "develop/options.hpp"
#include "service/credentials.hpp"
#include "service/kovira_api.hpp"
#include "shell/config.hpp"
#include "shell/desktop.hpp"

namespace trevane::agent {

namespace fs = std::filesystem;

namespace {

struct OptionInfo {
  const char* name;
  const char* metavar;  // null for a flag
  const char* help;
};

// Serves both the help text and the parser's check for known names. A new row is accepted at once,
// but parse_command_line also needs a branch that stores it, or the option is silently ignored.
constexpr OptionInfo OPTIONS[] = {
    {"--watch", "WATCH", "dossier surveillé (hot folder)"},
    {"--out", "OUT",
     "dossier d'export des JPEG développés (défaut : sous-dossier « _developed » du dossier "
     "surveillé)"},
    {"--event", "EVENT", "id de l'event Kovira cible"},
    {"--settings", "SETTINGS", "settings.json calibré dans le tuner (défaut : réglages standards)"},
    {"--api", "API", "base URL de l'API (défaut : prod)"},
    {"--once", nullptr, "traite le lot présent puis sort"},
    {"--dry-run", nullptr, "développe sans uploader"},
    {"--crop", nullptr, "active le recadrage auto sur les coureurs"},
    {"--blur", nullptr, "écarte les photos au coureur flou (marquées, récupérables)"},
    {"--straighten", nullptr, "redresse l'horizon quand un angle plausible est détecté"},
    {"--no-adjust", nullptr,
     "aucune retouche : rendu boîtier (RAW) ou JPEG tel quel, recadrage/upload seulement"},
};

// Absolute, links and dot components resolved as far as the path exists.
fs::path resolve(const std::string& p) {
  // The error_code overloads keep a path that cannot be resolved from throwing; it falls back to a
  // purely textual clean-up.
  std::error_code ec;
  fs::path abs = fs::absolute(shell::expand_user(p), ec);
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : sep) + p;
  return s;
}

// The first stop signal asks the run to stop; a second one, or any signal once the run has
// returned and the program is only letting its threads finish, ends the process at once: every
// row keeps its last written status. The collector outlives the agent, so the signals are still
// heard while the agent is destroyed.
class StopOnSignals {
 public:
  StopOnSignals() = default;
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  void attach(Agent& agent) {
    std::lock_guard guard(mutex_);
    agent_ = &agent;
    if (signals_ > 0) agent.request_stop();
  }
  // The run is over: from here on a signal has nothing left to stop gracefully.
  void detach() {
    std::lock_guard guard(mutex_);
    agent_ = nullptr;
    finished_ = true;
  }

 private:
  void on_signal(int sig, int count) {
    std::lock_guard guard(mutex_);
    signals_ = count;
    if (count == 1 && !finished_) {
      if (agent_) agent_->request_stop();
      return;
    }
    base::die_of_signal(sig);
  }

  std::mutex mutex_;
  Agent* agent_ = nullptr;
  int signals_ = 0;
  bool finished_ = false;
  // Last: its thread ends before the members it calls on go.
  base::StopSignals collector_{[this](int sig, int count) { on_signal(sig, count); }};
};

}  // namespace

// Written by hand, not derived from OPTIONS, so a new option has to be added here as well.
std::string usage_text() {
  return "usage: trevane-agent [-h] --watch WATCH [--out OUT] --event EVENT [--settings SETTINGS]\n"
         "                     [--api API] [--once] [--dry-run] [--crop] [--blur] [--straighten]\n"
         "                     [--no-adjust]\n";
}

std::string help_text() {
  std::string s =
      usage_text() +
      "\nAgent hot-folder Kovira Trevane : surveille un dossier, développe chaque photo "
      "qui y arrive\n(RAW, JPEG, PNG, WebP) en JPEG prêt à la vente, l'envoie sur "
      "l'event choisi et lance\nl'analyse. L'état de chaque photo vit dans une base "
      "par dossier, dans le dossier de\nl'application (~/.kovira-trevane/sessions) : "
      "une reprise après arrêt repart où elle\ns'était arrêtée.\n\noptions:\n"
      "  -h, --help            affiche cette aide et sort\n";
  for (const auto& o : OPTIONS) {
    // Descriptions start at column 24. "  --settings SETTINGS" is 21 characters and gets 3 spaces;
    // from 22 on, the description moves to a line of its own.
    std::string left = std::string("  ") + o.name + (o.metavar ? std::string(" ") + o.metavar : "");
    if (left.size() >= 22)
      s += left + "\n" + std::string(24, ' ') + o.help + "\n";
    else
      s += left + std::string(24 - left.size(), ' ') + o.help + "\n";
  }
  return s;
}

// Expects the arguments without the program name. When an option is repeated, the last value wins.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  bool have_watch = false, have_event = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    bool inline_value = false;
    // Splits at the first equals sign only, so "--out=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    // Returns before the check for required options, so help works without --watch and --event.
    if (arg == "-h" || arg == "--help") {
      cl.help = true;
      return cl;
    }
    const OptionInfo* option = nullptr;
    for (const auto& o : OPTIONS)
      if (arg == o.name) option = &o;
    if (!option) throw UsageError{"argument non reconnu : " + args[i]};
    if (!option->metavar) {
      if (inline_value) throw UsageError{"l'option " + arg + " ne prend pas de valeur"};
      if (arg == "--once") cl.once = true;
      if (arg == "--dry-run") cl.dry_run = true;
      if (arg == "--crop") cl.crop = true;
      if (arg == "--blur") cl.blur = true;
      if (arg == "--straighten") cl.straighten = true;
      if (arg == "--no-adjust") cl.no_adjust = true;
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError{"l'option " + arg + " attend une valeur"};
      // The next argument is consumed whatever it looks like, and the index moves past it so it is
      // not parsed as an option.
      value = args[++i];
    }
    if (arg == "--watch") cl.watch = value, have_watch = true;
    if (arg == "--out") cl.out = value;
    if (arg == "--settings") cl.settings = value;
    if (arg == "--api") cl.api = value;
    if (arg == "--event") {
      try {
        std::size_t used = 0;
        cl.event = std::stoll(value, &used);
        // stoll stops at the first character that is not a digit: "12abc" yields 12 with 2 of 5
        // characters used, and is refused here. An empty or overflowing number throws by itself
        // and ends in the same message.
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        throw UsageError{"argument --event : entier invalide : '" + value + "'"};
      }
      have_event = true;
    }
  }
  // Both names are collected first, so one message reports everything that is missing.
  std::vector<std::string> missing;
  if (!have_watch) missing.push_back("--watch");
  if (!have_event) missing.push_back("--event");
  if (!missing.empty())
    throw UsageError{"les arguments suivants sont requis : " + join(missing, ", ")};
  return cl;
}

int agent_main(const std::vector<std::string>& args, const shell::Config& config) {
  CommandLine cl;
  try {
    cl = parse_command_line(args);
  } catch (const UsageError& e) {
    std::cerr << usage_text() << "trevane-agent: erreur : " << e.message << "\n";
    return 2;
  }
  if (cl.help) {
    std::cout << help_text();
    return 0;
  }
  try {
    const fs::path watch = resolve(cl.watch);
    std::error_code ec;
    if (!fs::is_directory(watch, ec)) {
      std::cerr << "Dossier introuvable : " << watch.string() << "\n";
      return 1;
    }

    develop::DevelopOptions opts;
    if (cl.settings) {
      opts = develop::read_settings(shell::expand_user(*cl.settings));
      log("Réglages : " + *cl.settings);
    } else {
      shell::migrate_legacy();
      const fs::path saved = shell::locations().settings_path;
      if (fs::exists(saved, ec)) {
        opts = develop::read_settings(saved);
        log("Réglages : " + saved.string() + " (calibrés dans le tuner)");
      } else {
        log("Réglages : défauts (lance tuner pour calibrer ta recette)");
      }
    }
    if (cl.crop) opts.crop_enabled = true;
    if (cl.blur) opts.blur_check = true;
    if (cl.straighten) opts.straighten_enabled = true;
    if (cl.no_adjust) opts.adjust_enabled = false;

    std::vector<std::string> stages{opts.adjust_enabled ? "retouche auto"
                                                        : "SANS retouche (rendu boîtier)"};
    if (opts.crop_enabled) stages.push_back("recadrage coureurs");
    if (opts.straighten_enabled) stages.push_back("horizon");
    if (opts.blur_check) stages.push_back("tri du flou");
    if (opts.lut_path) stages.push_back("LUT " + opts.lut_path->filename().string());
    log("Pipeline : " + join(stages, " + "));

    std::shared_ptr<service::KoviraClient> client;
    if (const auto creds = service::resolve_credentials(cl.dry_run))
      client = std::make_shared<service::KoviraClient>(
          creds->email, creds->password, service::service_config(config, cl.api.value_or("")));

    const fs::path out = cl.out ? resolve(*cl.out) : default_out_dir(watch);
    if (out == watch) {
      std::cerr << "Le dossier d'export ne peut pas être le dossier des photos (il doit rester "
                   "propre).\n";
      return 1;
    }

    StopOnSignals stopper;
    AgentConfig cfg;
    cfg.watch = watch;
    cfg.event_id = cl.event;
    cfg.opts = opts;
    cfg.once = cl.once;
    cfg.out_dir = out;
    cfg.db_path = shell::session_db(watch, true);
    cfg.client = client;
    Agent agent(std::move(cfg), shell::system_desktop());
    stopper.attach(agent);
    log("Surveillance de " + watch.string() + " → event " + std::to_string(cl.event) +
        (cl.once ? " (une passe)" : " (Ctrl-C pour arrêter)"));
    log("Export des développées → " + out.string());
    int status = 1;
    try {
      status = agent.run();
    } catch (...) {
      stopper.detach();
      throw;
    }
    stopper.detach();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "Erreur : " << e.what() << "\n";
    return 1;
  }
}

}  // namespace trevane::agent
