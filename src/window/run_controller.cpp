// Check & Patch in the window: start_patch on the UI thread, then the engine's run on a
// worker owned by the window's RunController, shown through WindowRunObserver.

#include "window/run_controller.h"

#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "engine/diagnostics.h"
#include "engine/errors.h"
#include "engine/housekeeping.h"
#include "engine/manifest.h"
#include "engine/release_signature.h"
#include "window/patcher_app.h"
#include "window/progress_bar.h"
#include "window/qt_paths.h"
#include "window/styles.h"
#include "window/ui_thread.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// Statuses of work done on the UI thread itself: shown at once.
class DirectSink final : public StatusSink {
 public:
  explicit DirectSink(PatcherApp& app) : app_(app) {}
  void status(const std::string& text, const std::string& detail) override { app_.set_status(q(text), q(detail)); }

 private:
  PatcherApp& app_;
};

// Statuses from a worker: shown on the UI thread, the worker waiting for each.
class HandedOverSink final : public StatusSink {
 public:
  explicit HandedOverSink(PatcherApp& app) : app_(app) {}
  void status(const std::string& text, const std::string& detail) override {
    run_on_ui(&app_, [app = &app_, t = q(text), d = q(detail)] { app->set_status(t, d); });
  }

 private:
  PatcherApp& app_;
};

}  // namespace

// ---- RunController -------------------------------------------------------------------

RunController::~RunController() {
  run_.request_stop();
  check_.request_stop();
  if (run_.joinable()) run_.join();
  if (check_.joinable()) check_.join();
}

void RunController::start_run(RunRequest request) {
  // The previous worker has handed over its end already; it is done or about to be.
  if (run_.joinable()) run_.join();
  run_ = std::jthread([app = &app_, request = std::move(request)](std::stop_token stop) {
    app->_patch_thread(request, stop);
  });
}

void RunController::start_check(ManifestSource source) {
  check_ = std::jthread([app = &app_, source = std::move(source)](std::stop_token stop) {
    VersionLabel latest;
    bool ok = false;
    try {
      latest = read_game_version(fetch_checked_manifest(source, std::chrono::system_clock::now(), false, stop));
      ok = true;
    } catch (...) {
      // Gives up silently: the version line keeps "checking…".
    }
    if (stop.stop_requested()) return;
    // Without waiting. Should the window go before this runs, the call is dropped.
    post_to_ui(app, [app, latest = std::move(latest), ok] {
      if (ok) {
        app->latest_version = latest;
        app->_refresh_version_line();
        app->_update_launch_state();
      }
      emit app->startup_check_finished(ok);
    });
  });
}

// ---- WindowRunObserver ---------------------------------------------------------------

template <typename Fn>
void WindowRunObserver::on_ui(Fn fn) {
  if (!run_on_ui(&app_, std::move(fn), stop_)) throw Stopped();
}

// Posted, not waited for: with several files in flight a status comes with every file
// that starts, and a worker waiting on the window each time would hold up all transfers.
// Posts and waited-for changes share one queue, so the window still shows them in order.
void WindowRunObserver::status(const std::string& text, const std::string& detail) {
  if (stop_.stop_requested()) throw Stopped();
  post_to_ui(&app_, [app = &app_, t = q(text), d = q(detail)] { app->set_status(t, d); });
}

void WindowRunObserver::progress_range(std::uint64_t maximum) {
  on_ui([app = &app_, maximum] {
    app->_progress_scale = ProgressScale(maximum);
    app->progress->setValue(0);
    app->progress->setMaximum(app->_progress_scale.bar_maximum());
  });
}

void WindowRunObserver::progress(std::uint64_t value) {
  if (stop_.stop_requested()) throw Stopped();
  app_._post_progress(value);
}

void WindowRunObserver::latest_version(const VersionLabel& version) {
  on_ui([app = &app_, version] {
    app->latest_version = version;
    app->_refresh_version_line();
  });
}

void WindowRunObserver::installed_version(const VersionLabel& version) {
  on_ui([app = &app_, version] { app->installed_version = version; });
}

void WindowRunObserver::version_recorded() {
  on_ui([app = &app_] { app->_refresh_version_line(); });
}

void WindowRunObserver::up_to_date() {
  on_ui([app = &app_] { app->_update_launch_state(); });
}

void WindowRunObserver::completed() {
  on_ui([app = &app_] {
    apply_button_style(app->launch_btn, ButtonStyle::Go);
    app->launch_btn->setEnabled(true);
  });
}

void WindowRunObserver::failed(const RunFailure& failure) {
  on_ui([app = &app_, title = q(failure.title), message = q(failure.message)] {
    QMessageBox::critical(app, title, message);
  });
}

// ---- PatcherApp: the run's members ---------------------------------------------------

void PatcherApp::start_patch() {
  if (busy) return;
  const fs::path target = _game_folder_from_field();

  if (!has_game_exe(target)) {
    QMessageBox::critical(this, q(GAME_EXE_MISSING_TITLE), q(game_exe_missing_message(target)));
    set_status(q(GAME_EXE_MISSING_STATUS));
    return;
  }

  try {
    remember_game_folder(settings_file_, target);
  } catch (const std::exception& e) {
    diagnostic(std::string("could not save settings: ") + e.what());
    return;
  }

  _kill_running_game();

  busy = true;
  patch_btn->setEnabled(false);
  apply_button_style(launch_btn, ButtonStyle::Plain);
  launch_btn->setEnabled(false);

  RunRequest request;
  request.target = target;
  request.server_base = options_.server_base;
  request.settings_file = settings_file_;
  request.installed_version = installed_version;
  request.manifest_timeout = options_.manifest_timeout;
  request.download_timeout = options_.download_timeout;
  request.manifest_keys = options_.manifest_keys;
  request.tls = options_.tls;
  try {
    controller_->start_run(std::move(request));
  } catch (const std::exception& e) {
    // No thread, no run: don't leave the window marked busy for good.
    diagnostic(std::string("could not start the patch run: ") + e.what());
    _end_run();
  }
}

void PatcherApp::_patch_thread(RunRequest request, std::stop_token stop) {
  WindowRunObserver observer(*this, stop);
  if (run_patch(request, observer, stop) == RunEnding::Stopped) return;  // the window is going
  run_on_ui(this, [this] { _end_run(); }, stop);
}

void PatcherApp::_end_run() {
  busy = false;
  patch_btn->setEnabled(true);
  emit run_finished();
}

// Progress is the one change a run hands over without waiting for it: a block arrives
// every few milliseconds, and waking the UI thread and waiting for it each time would slow
// the download itself. At most one update is queued, and it shows the newest count when it
// runs. Queued calls run in the order they were made, so the bar still never shows a value
// after a later status line, and everything else the run does waits as before.
void PatcherApp::_post_progress(std::uint64_t bytes) {
  _progress_latest.store(bytes);
  if (_progress_pending.exchange(true)) return;
  post_to_ui(this, [this] {
    _progress_pending.store(false);
    // setValue repaints at once whenever the bar moves by a pixel or more.
    progress->setValue(_progress_scale.bar_value(_progress_latest.load()));
  });
}

void PatcherApp::_kill_running_game() {
  DirectSink sink(*this);
  kill_running_game(*runner_, sink, KillOptions{options_.kill_game_before_run, options_.kill_timeout_ms, 500});
}

void PatcherApp::_cleanup_old_files(const fs::path& target) {
  HandedOverSink sink(*this);
  cleanup_old_files(target, sink);
}

}  // namespace gf
