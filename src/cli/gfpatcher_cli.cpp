// gfpatcher-cli: the patch run without a window, for machines without a desktop, scripts,
// and the publisher's checks of a release before players see it.
//
//   gfpatcher-cli [--server URL[;MIRROR...]] [--limit-rate RATE] [--preload | --verify] FOLDER
//   gfpatcher-cli [--server URL[;MIRROR...]] --update-patcher
//   gfpatcher-cli --version
//
// Exit status: 0 when the folder (or with --update-patcher the patcher's installation) is
// up to date afterwards, 1 when the run (or the check of the folder before it) failed,
// another patcher is updating the folder, or the patcher's update failed or was rolled
// back, 2 on a usage error, 130 when interrupted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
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

#include "build_config.h"
#include "cli/console_view.h"
#include "engine/run/housekeeping.h"
#include "engine/net/token_bucket.h"
#include "engine/release/manifest.h"
#include "engine/run/patch_run.h"
#include "engine/run/preload.h"
#include "engine/base/utf8_path.h"
#include "engine/base/visible_text.h"
#include "platform/process_runner.h"
#include "platform/self_update.h"
#include "state/game_folder.h"
#include "state/program_dir.h"
#include "state/run_lock.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "state/support_log.h"
#include "state/verified_record.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

const char* const USAGE =
    "usage: gfpatcher-cli [--server URL[;MIRROR...]] [--limit-rate RATE] [--preload | --verify] FOLDER\n"
    "       gfpatcher-cli [--server URL[;MIRROR...]] --update-patcher\n"
    "       gfpatcher-cli --version\n"
    "Brings the game folder FOLDER in line with the patch server's release, as the\n"
    "patcher's Check & Patch does, and remembers it in the patcher's settings.\n"
    "  --update-patcher    instead, brings the patcher's own installation (the folder\n"
    "                      of this program) in line with the patcher's release on the\n"
    "                      server; the new program then takes over with the same\n"
    "                      arguments\n"
    "  --preload           instead, when FOLDER is up to date, downloads the server's\n"
    "                      next release ahead of its day into FOLDER's\n"
    "                      patcher-preload folder, which the run on the day uses\n"
    "  --verify            reads every file of FOLDER whatever the patcher recorded of\n"
    "                      it, and fetches what differs (a normal run reads only the\n"
    "                      files changed since they were last verified)\n"
    "  --version           prints this patcher's version\n"
    "  --server URL        the patch server (http:// or https://, ending in /), then\n"
    "                      any mirrors, separated by ';'; default: the one this\n"
    "                      patcher was built for\n"
    "  --limit-rate RATE   download at most RATE bytes a second (suffix K, M or G for\n"
    "                      KiB, MiB, GiB; 0: no limit); default: the settings file's\n"
    "                      \"download_limit_kib\"\n";

std::atomic<bool> interrupted{false};

// How long a stopped run has to end by itself before the program ends it.
constexpr auto STOP_GRACE = std::chrono::milliseconds(800);

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  interrupted.store(true);
  // Closing the console, logging off or shutting down ends the process once this returns:
  // the watch gets its moment to end the run first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(static_cast<DWORD>(STOP_GRACE.count()) + 200);
  return TRUE;
}
#else
extern "C" void on_interrupt(int) { interrupted.store(true); }
#endif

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

// A stop request once Ctrl+C (or a termination request, or the console closing) arrives; a
// signal handler may only set a flag, so a thread of its own turns it into the request.
// The run ends at its next block, ".part" files kept. Should it still be running a moment
// later (held up in a call that can't see the request), the program ends regardless: the
// folder lock is the system's and goes with the process.
class InterruptWatch {
 public:
  InterruptWatch() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#endif
    // The waits end at once when the program is done (the jthread's stop), so a run never
    // waits out a poll at its end.
    watcher_ = std::jthread([this](std::stop_token done) {
      std::unique_lock lock(mutex_);
      const auto is_interrupted = [] { return interrupted.load(); };
      while (!done.stop_requested() && !interrupted.load())
        woken_.wait_for(lock, done, std::chrono::milliseconds(50), is_interrupted);
      if (done.stop_requested()) return;
      stop_.request_stop();
      woken_.wait_for(lock, done, STOP_GRACE, [] { return false; });
      if (done.stop_requested()) return;
      std::fputs("Interrupted.\n", stderr);
      std::fflush(stdout);
      std::_Exit(EXIT_INTERRUPTED);
    });
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable_any woken_;  // only by the program's end: a signal handler may not notify
  std::jthread watcher_;
};

// This program's version. Test builds read it from a file beside the program when there is
// one, so that an update's kill series can tell the old installation's program from the new.
std::string running_version() {
#ifdef GF_TEST_HOOKS
  if (const auto dir = gf::program_dir()) {
    std::ifstream in(*dir / "patcher-version-for-tests");
    std::string v;
    if (in && std::getline(in, v) && !v.empty()) return v;
  }
#endif
  return gf::PATCHER_VERSION;
}

#ifdef GF_TEST_HOOKS
// Test builds only: the process ends at once at the given step of a patcher update's swap,
// as if it were killed there.
void kill_at_step_for_tests(gf::PatcherUpdateRequest& request) {
  const char* at = std::getenv("GF_TEST_UPDATE_KILL_STEP");
  if (!at || !*at) return;
  const int step = std::atoi(at);
  request.at_step = [step](int now) {
    if (now == step) {
      std::fflush(nullptr);
      std::_Exit(137);
    }
  };
}
#endif

// --version settles what an update left as every start does, without a word: its output
// is the version alone.
// Returns the version the installation holds then.
std::string settle_quietly() {
  return gf::settle_at_start(gf::settings_file(), running_version(), std::chrono::milliseconds(0)).version;
}

// --update-patcher: the patcher's own installation brought up to date, the new program
// handed the same arguments.
int update_patcher(const std::vector<std::string>& args, const std::string& server, gf::ConsoleView& view,
                   std::stop_token stop) {
  const std::filesystem::path settings = gf::settings_file();
  auto request = gf::self_update_request(settings, server, args);
  if (!request) {
    view.error("Patcher update failed", "The patcher could not find its own program file.");
    return EXIT_FAILED;
  }
#ifdef GF_TEST_HOOKS
  kill_at_step_for_tests(*request);
  request->rename_patience = std::chrono::milliseconds(2000);
  if (const char* s = std::getenv("GF_TEST_UPDATE_CONFIRM_MS"); s && *s)
    request->confirm_within = std::chrono::milliseconds(std::atoi(s));
#endif
  request->running_version = running_version();
  const gf::PatcherUpdateOutcome outcome = gf::run_self_update(*request, settings, view, stop);
  switch (outcome.ending) {
    case gf::PatcherUpdateEnding::Current:
      std::printf("The patcher is up to date (version %s).\n", request->running_version.c_str());
      return EXIT_OK;
    case gf::PatcherUpdateEnding::Handed:
      // The version comes from the server: shown, never obeyed.
      std::printf("The patcher is now version %s; the new program carries on.\n",
                  gf::visible_text(outcome.version).c_str());
      return EXIT_OK;
    case gf::PatcherUpdateEnding::Stopped:
      std::fputs("Interrupted.\n", stderr);
      return EXIT_INTERRUPTED;
    case gf::PatcherUpdateEnding::RolledBack:
      view.error("Patcher update failed", outcome.message + "\n\nThe old files were put back; this is still version " +
                                              request->running_version + ".");
      return EXIT_FAILED;
    case gf::PatcherUpdateEnding::Failed:
      break;
  }
  view.error("Patcher update failed", outcome.message);
  return EXIT_FAILED;
}

// --preload: the next release fetched ahead into the folder's pre-load folder.
int preload_next(const gf::RunRequest& request, const std::filesystem::path& settings, gf::ConsoleView& view,
                 gf::SupportLog& log, std::stop_token stop) {
  const gf::PreloadOutcome outcome = gf::run_preload(request, gf::next_settings_record(settings), view, stop);
  switch (outcome.ending) {
    case gf::PreloadEnding::NoNextRelease:
      view.status("The patch server has no next release to pre-load.", {});
      log.run_ended("pre-load: no next release");
      return EXIT_OK;
    case gf::PreloadEnding::Preloaded:
      log.run_ended("pre-loaded");
      return EXIT_OK;
    case gf::PreloadEnding::NotCurrent:
      view.status(outcome.message, "Patch the folder first: gfpatcher-cli FOLDER");
      log.run_ended("pre-load: folder not up to date");
      return EXIT_FAILED;
    case gf::PreloadEnding::Stopped:
      log.run_ended("stopped");
      std::fputs("Interrupted.\n", stderr);
      return EXIT_INTERRUPTED;
    default:
      break;
  }
  log.run_ended("pre-load: not done");
  return EXIT_FAILED;
}

// Arguments arrive as UTF-8 text, which is how paths cross into the program.
int run(const std::vector<std::string>& args) {
  std::string server = gf::SERVER_BASE;
  std::optional<std::uint64_t> limit_rate;
  bool update = false;
  bool preload = false;
  bool verify = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    }
    if (a == "--version") {
      const std::string version = settle_quietly();
      std::printf("gfpatcher-cli %s\n", gf::visible_text(version).c_str());
      return EXIT_OK;
    }
    if (a == "--update-patcher") {
      update = true;
    } else if (a == "--preload") {
      preload = true;
    } else if (a == "--verify") {
      verify = true;
    } else if (a == "--server") {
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
  if (update && preload) return usage_error("--update-patcher and --preload go separately");
  if (verify && (update || preload)) return usage_error("--verify goes alone with FOLDER");
  if (update && (!positional.empty() || limit_rate))
    return usage_error("--update-patcher takes no FOLDER and no --limit-rate");
  if (!update && positional.size() != 1)
    return usage_error(positional.empty() ? "missing FOLDER" : "one FOLDER only");

  // Ctrl+C ends any run from here on, its ".part" files kept for the next.
  InterruptWatch watch;
  gf::ConsoleView view(stdout, stderr, is_terminal(stdout));
  // Whatever an update of the patcher left is settled first: this may be the new program
  // it started, or one started after an update was cut short. Only an update waits for
  // another copy's update to end.
  const gf::StartSettled settled =
      gf::settle_at_start(gf::settings_file(), running_version(),
                          update ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0));
  if (settled.confirmed) std::printf("Patcher updated to version %s.\n", running_version().c_str());
  std::fflush(stdout);
  if (settled.settled == gf::SwapSettled::RolledBack)
    std::printf("An unfinished update of the patcher was undone; it is version %s.\n",
                gf::visible_text(settled.version).c_str());
  if (!settled.message.empty()) view.error("Patcher update failed", settled.message);
  if (update && gf::started_by_update()) {
    // The new program an update started: it had only to say that it runs.
    if (settled.confirmed) return EXIT_OK;
    view.error("Patcher update failed", "The update that started this program was undone before it could take over.");
    return EXIT_FAILED;
  }
  if (update) return update_patcher(args, server, view, watch.token());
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
  request.verified = gf::verified_store(settings);
  request.verify_all = verify;
  view.set_verify_all(verify);

  // The run, from here on, for support to read.
  gf::SupportLog log(gf::support_log_file(settings), "console");
  log.run_started(server, target);
  view.set_log(&log, [record = request.record] { return record->kept_serial(); });

  const gf::SettingsRecord record = gf::load_settings(settings);
  request.installed_version = gf::initial_installed_version(record);
  request.download_limit = limit_rate ? *limit_rate : gf::download_limit(record);

  // A pre-load leaves the game, which it never writes, running.
  if (preload) return preload_next(request, settings, view, log, watch.token());

  gf::ProcessRunner runner;
  gf::kill_running_game(runner, view);

  const gf::RunEnding ending = gf::run_patch(request, view, watch.token());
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
