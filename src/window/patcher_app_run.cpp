// Check & Patch in the window: start_patch on the UI thread, then the engine's run on a
// worker owned by the window's RunController, shown through WindowRunObserver, whose
// reports land in the members below.

#include "window/patcher_app.h"

#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "engine/base/diagnostics.h"
#include "engine/run/housekeeping.h"
#include "platform/taskbar.h"
#include "state/run_lock.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "state/support_log.h"
#include "state/verified_record.h"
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
  DirectSink(PatcherApp& app, SupportLog* log) : app_(app), log_(log) {}
  void status(const std::string& text, const std::string& detail) override {
    if (log_) log_->status(text, detail);
    app_.set_status(q(text), q(detail));
  }

 private:
  PatcherApp& app_;
  SupportLog* log_;
};

}  // namespace

// ---- UI thread: starting a run -------------------------------------------------------

void PatcherApp::start_patch() { _start_run(false); }

void PatcherApp::verify_files() { _start_run(true); }

void PatcherApp::_start_run(bool verify_all) {
  // The patcher's update swaps its files only with no run going and none to come.
  if (busy || _patcher_updating) return;
  // The run goes first: a pre-load in progress stops at once and resumes when idle.
  _stop_preload();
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

  // The run, from here on, for support to read; handed to the worker with the run.
  auto log = std::make_shared<SupportLog>(support_log_file(settings_file_), "window");
  log->run_started(options_.server_base, target);
  _run_log = log.get();
  _kill_running_game();
  _run_log = nullptr;

  busy = true;
  patch_btn->setEnabled(false);
  _show_launch(false);

  RunRequest request;
  request.target = target;
  request.server_base = options_.server_base;
  request.record = settings_record(settings_file_);
  request.verified = verified_store(settings_file_);
  request.verify_all = verify_all;
  request.check_progress_after = options_.check_progress_after;
  request.installed_version = installed_version;
  request.manifest_timeout = options_.manifest_timeout;
  request.download_timeout = options_.download_timeout;
  request.manifest_keys = options_.manifest_keys;
  request.tls = options_.tls;
  request.download_limit = download_limit(load_settings(settings_file_));
  try {
    controller_->start_run(
        [this, request = std::move(request), log](std::stop_token stop) { _patch_thread(request, log, std::move(stop)); });
  } catch (const std::exception& e) {
    // No thread, no run: don't leave the window marked busy for good.
    diagnostic(std::string("could not start the patch run: ") + e.what());
    _end_run();
  }
}

void PatcherApp::_kill_running_game() {
  DirectSink sink(*this, _run_log);
  kill_running_game(*runner_, sink, KillOptions{options_.kill_game_before_run, options_.kill_timeout_ms, 500});
}

// ---- the worker ----------------------------------------------------------------------

void PatcherApp::_patch_thread(RunRequest request, std::shared_ptr<SupportLog> log, std::stop_token stop) {
  WindowRunObserver observer(*this, stop, log.get(), request.record);
  observer.set_verify_all(request.verify_all);
  const RunEnding ending = run_patch(request, observer, stop);
  log->run_ended(run_ending_text(ending));
  if (ending == RunEnding::Stopped) return;  // the window is going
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
    const std::uint64_t bytes = _progress_latest.load();
    const int value = _progress_scale.bar_value(bytes);
    progress->setValue(value);
    if (value != _taskbar_value) {
      _taskbar_value = value;
      _taskbar_progress().set_progress(std::min(bytes, _progress_total), _progress_total);
    }
  });
}

TaskbarProgress& PatcherApp::_taskbar_progress() {
  if (!_taskbar) {
    if (options_.taskbar) _taskbar = options_.taskbar(*this);
    // winId() gives the window a native handle; only Windows has a taskbar to give it to.
    if (!_taskbar) _taskbar = make_taskbar_progress(ON_WINDOWS ? static_cast<std::uintptr_t>(winId()) : 0);
  }
  return *_taskbar;
}

// ---- UI thread: the run's reports ----------------------------------------------------

void PatcherApp::_show_progress_range(std::uint64_t maximum) {
  _progress_scale = ProgressScale(maximum);
  _progress_total = std::max<std::uint64_t>(maximum, 1);
  _taskbar_value = 0;
  _taskbar_progress().set_progress(0, _progress_total);
  progress->setValue(0);
  progress->setMaximum(_progress_scale.bar_maximum());
}

void PatcherApp::_show_rate(const QString& speed_and_time_left) { progress->setToolTip(speed_and_time_left); }

void PatcherApp::_show_latest_version(const VersionLabel& version) {
  latest_version = version;
  _refresh_version_line();
}

void PatcherApp::_set_installed_version(const VersionLabel& version) { installed_version = version; }

// Every file arrived: Launch is lit whatever the versions say.
void PatcherApp::_light_launch() { _show_launch(true); }

void PatcherApp::_show_failure(const QString& title, const QString& message) {
  _taskbar_progress().set_error();
  QMessageBox::critical(this, title, message);
}

void PatcherApp::_end_run() {
  _run_lock.reset();
  progress->setToolTip(QString());
  _taskbar_progress().clear();
  _taskbar_value = -1;
  busy = false;
  patch_btn->setEnabled(!_patcher_updating);
  {
    const std::lock_guard lock(_swap_gate.mutex);
    _swap_gate.run_going = false;
  }
  _swap_gate.run_ended.notify_all();
  emit run_finished();
  _start_preload();
}

}  // namespace gf
