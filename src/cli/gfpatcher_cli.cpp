// gfpatcher-cli: the patch run without a window, for machines without a desktop, scripts,
// and the publisher's checks of a release before players see it.
//
//   gfpatcher-cli [--server URL[;MIRROR...]] [--limit-rate RATE] FOLDER
//
// Exit status: 0 when the folder is up to date afterwards, 1 when the run (or the check of
// the folder before it) failed or another patcher is updating the folder, 2 on a usage
// error, 130 when interrupted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <curl/curl.h>

#include "cli/console_view.h"
#include "engine/run/housekeeping.h"
#include "engine/net/token_bucket.h"
#include "engine/release/manifest.h"
#include "engine/run/patch_run.h"
#include "engine/base/utf8_path.h"
#include "platform/process_runner.h"
#include "state/game_folder.h"
#include "state/run_lock.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "state/support_log.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

const char* const USAGE =
    "usage: gfpatcher-cli [--server URL[;MIRROR...]] [--limit-rate RATE] FOLDER\n"
    "Brings the game folder FOLDER in line with the patch server's release, as the\n"
    "patcher's Check & Patch does, and remembers it in the patcher's settings.\n"
    "  --server URL        the patch server (http:// or https://, ending in /), then\n"
    "                      any mirrors, separated by ';'; default: the one this\n"
    "                      patcher was built for\n"
    "  --limit-rate RATE   download at most RATE bytes a second (suffix K, M or G for\n"
    "                      KiB, MiB, GiB; 0: no limit); default: the settings file's\n"
    "                      \"download_limit_kib\"\n";

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int) { interrupted.store(true); }

bool is_terminal(std::FILE* f) {
#ifdef _WIN32
  return _isatty(_fileno(f)) != 0;
#else
  return isatty(fileno(f)) != 0;
#endif
}

int usage_error(const std::string& why) {
  std::fprintf(stderr, "gfpatcher-cli: %s\n%s", why.c_str(), USAGE);
  return EXIT_USAGE;
}

bool valid_server(const std::string& url) {
  const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  const std::size_t host = url.find("://") + 3;
  return scheme && url.size() > host && url[host] != '/' && url.back() == '/';
}

bool valid_server_list(const std::string& list) {
  const std::vector<std::string> bases = gf::split_server_bases(list);
  if (bases.empty()) return false;
  for (const std::string& base : bases)
    if (!valid_server(base)) return false;
  return true;
}

// Arguments arrive as UTF-8 text, which is how paths cross into the program.
int run(const std::vector<std::string>& args) {
  std::string server = gf::SERVER_BASE;
  std::optional<std::uint64_t> limit_rate;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    }
    if (a == "--server") {
      if (i + 1 == args.size()) return usage_error("--server needs a URL");
      server = args[++i];
      if (!valid_server_list(server))
        return usage_error("--server must be an http:// or https:// URL ending in /, or several separated by ';'");
    } else if (a == "--limit-rate") {
      if (i + 1 == args.size()) return usage_error("--limit-rate needs a RATE");
      std::uint64_t rate = 0;
      if (!gf::parse_rate(args[++i].c_str(), rate))
        return usage_error("--limit-rate takes bytes a second, a whole number with an optional K, M or G");
      limit_rate = rate;
    } else if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return usage_error(positional.empty() ? "missing FOLDER" : "one FOLDER only");

  gf::ConsoleView view(stdout, stderr, is_terminal(stdout));
  const std::filesystem::path target = gf::game_folder_from_text(gf::path_from_utf8(positional[0]));
  if (!gf::has_game_exe(target)) {
    view.error(gf::GAME_EXE_MISSING_TITLE, gf::game_exe_missing_message(target));
    view.status(gf::GAME_EXE_MISSING_STATUS, {});
    return EXIT_FAILED;
  }

  // Held until the run has ended: another patcher on this folder leaves it, and the
  // settings, alone. The lock lives in the settings folder, and failing to make it there is
  // failing to save the settings.
  const std::filesystem::path settings = gf::settings_file();
  std::optional<gf::RunLock> lock;
  try {
    lock = gf::try_lock_folder(settings.parent_path(), target);
    if (!lock) {
      view.error(gf::FOLDER_BUSY_TITLE, gf::folder_busy_message(target));
      view.status(gf::FOLDER_BUSY_STATUS, {});
      return EXIT_FAILED;
    }
    gf::remember_game_folder(settings, target);
  } catch (const std::exception& e) {
    view.error("Could not save the settings", e.what());
    return EXIT_FAILED;
  }

  gf::RunRequest request;
  request.target = target;
  request.server_base = server;
  request.record = gf::settings_record(settings);

  // The run, from here on, for support to read.
  gf::SupportLog log(gf::support_log_file(settings), "console");
  log.run_started(server, target);
  view.set_log(&log, [record = request.record] { return record->kept_serial(); });

  gf::ProcessRunner runner;
  gf::kill_running_game(runner, view);

  const gf::SettingsRecord record = gf::load_settings(settings);
  request.installed_version = gf::initial_installed_version(record);
  request.download_limit = limit_rate ? *limit_rate : gf::download_limit(record);

  // Ctrl+C stops the run at its next block, its ".part" kept for the next run. A signal
  // handler may only set a flag; this thread turns it into the stop request.
  std::stop_source stop;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  std::jthread watcher([&stop](std::stop_token done) {
    while (!done.stop_requested()) {
      if (interrupted.load()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const gf::RunEnding ending = gf::run_patch(request, view, stop.get_token());
  watcher.request_stop();
  log.run_ended(gf::run_ending_text(ending));
  switch (ending) {
    case gf::RunEnding::Completed:
    case gf::RunEnding::UpToDate:
      return EXIT_OK;
    case gf::RunEnding::Stopped:
      std::fputs("Interrupted.\n", stderr);
      return EXIT_INTERRUPTED;
    case gf::RunEnding::Failed:
      break;
  }
  return EXIT_FAILED;
}

int run_program(const std::vector<std::string>& args) {
#ifdef _WIN32
  // Our texts are UTF-8 ("Fetching manifest…", folder names); the console's code page
  // would show them garbled.
  SetConsoleOutputCP(CP_UTF8);
#endif
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = run(args);
  curl_global_cleanup();
  return rc;
}

}  // namespace

#ifdef _WIN32
// The narrow argv is in the ANSI code page there and would garble non-ASCII folders.
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(gf::path_to_utf8(std::filesystem::path(wargv[i])));
  return run_program(args);
}
#else
int main(int argc, char** argv) {
  return run_program(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
