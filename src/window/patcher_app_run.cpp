// Check & Patch in the window: start_patch on the UI thread, then the engine's run on a
// worker owned by the window's RunController, shown through WindowRunObserver, whose
// reports land in the members below.

#include "window/patcher_app.h"

#include <QMessageBox>
#include <QPushButton>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine/base/diagnostics.h"
#include "engine/run/housekeeping.h"
#include "state/run_lock.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "window/progress_bar.h"
#include "window/run_controller.h"
#include "window/styles.h"
#include "window/ui_thread.h"
#include "window/window_run_observer.h"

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

}  // namespace

// ---- UI thread: starting a run -------------------------------------------------------

void PatcherApp::start_patch() {
  if (busy) return;
  const fs::path target = _game_folder_from_field();

  if (!has_game_exe(target)) {
    QMessageBox::critical(this, q(GAME_EXE_MISSING_TITLE), q(game_exe_missing_message(target)));
    set_status(q(GAME_EXE_MISSING_STATUS));
    return;
  }

  // Another patcher (a window or gfpatcher-cli) updating this folder keeps it, and the
  // settings, to itself until it ends.
  try {
    std::optional<RunLock> lock = try_lock_folder(settings_file_.parent_path(), target);
    if (!lock) {
      QMessageBox::warning(this, q(FOLDER_BUSY_TITLE), q(folder_busy_message(target)));
      set_status(q(FOLDER_BUSY_STATUS));
      return;
    }
    remember_game_folder(settings_file_, target);
    _run_lock = std::move(lock);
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
  request.record = settings_record(settings_file_);
  request.installed_version = installed_version;
  request.manifest_timeout = options_.manifest_timeout;
  request.download_timeout = options_.download_timeout;
  request.manifest_keys = options_.manifest_keys;
  request.tls = options_.tls;
  request.download_limit = download_limit(load_settings(settings_file_));
  try {
    controller_->start_run(
        [this, request = std::move(request)](std::stop_token stop) { _patch_thread(request, std::move(stop)); });
  } catch (const std::exception& e) {
    // No thread, no run: don't leave the window marked busy for good.
    diagnostic(std::string("could not start the patch run: ") + e.what());
    _end_run();
  }
}

void PatcherApp::_kill_running_game() {
  DirectSink sink(*this);
  kill_running_game(*runner_, sink, KillOptions{options_.kill_game_before_run, options_.kill_timeout_ms, 500});
}

// ---- the worker ----------------------------------------------------------------------

void PatcherApp::_patch_thread(RunRequest request, std::stop_token stop) {
  WindowRunObserver observer(*this, stop);
  if (run_patch(request, observer, stop) == RunEnding::Stopped) return;  // the window is going
  run_on_ui(this, [this] { _end_run(); }, stop);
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

// ---- UI thread: the run's reports ----------------------------------------------------

void PatcherApp::_show_progress_range(std::uint64_t maximum) {
  _progress_scale = ProgressScale(maximum);
  progress->setValue(0);
  progress->setMaximum(_progress_scale.bar_maximum());
}

void PatcherApp::_show_latest_version(const VersionLabel& version) {
  latest_version = version;
  _refresh_version_line();
}

void PatcherApp::_set_installed_version(const VersionLabel& version) { installed_version = version; }

// Every file arrived: Launch is lit whatever the versions say.
void PatcherApp::_light_launch() {
  apply_button_style(launch_btn, ButtonStyle::Go);
  launch_btn->setEnabled(true);
}

void PatcherApp::_show_failure(const QString& title, const QString& message) {
  QMessageBox::critical(this, title, message);
}

void PatcherApp::_end_run() {
  _run_lock.reset();
  busy = false;
  patch_btn->setEnabled(true);
  emit run_finished();
}

}  // namespace gf
