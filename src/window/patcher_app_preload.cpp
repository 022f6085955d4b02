// The window's idle time: once the start-up check has ended and while no run is going, the
// next release is pre-loaded on a worker of the RunController. A Check & Patch click or a
// game launch stops it at once; it picks up where it was when the window is idle again.

#include "window/patcher_app.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/base/diagnostics.h"
#include "engine/run/preload.h"
#include "state/run_lock.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "state/support_log.h"
#include "state/verified_record.h"
#include "window/run_controller.h"
#include "window/ui_thread.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

// The pre-load's lines, handed to the window without waiting (a run that starts meanwhile
// must not wait for them) and to the support log.
class PreloadLines final : public StatusSink {
 public:
  PreloadLines(std::function<void(const std::string&)> show, SupportLog& log) : show_(std::move(show)), log_(log) {}
  void status(const std::string& text, const std::string& detail) override {
    log_.status(text, detail);
    show_(text);
  }

 private:
  std::function<void(const std::string&)> show_;
  SupportLog& log_;
};

}  // namespace

void PatcherApp::_start_preload() {
  if (!options_.preload || !_preload_ready || busy || _patcher_updating) return;
  const SettingsRecord settings = load_settings(settings_file_);
  if (!preload_enabled(settings)) return;
  const fs::path target = _game_folder_from_field();
  if (!has_game_exe(target)) return;
  std::shared_ptr<RunLock> lock;
  try {
    std::optional<RunLock> held = try_lock_folder(settings_file_.parent_path(), target);
    if (!held) return;  // another patcher is at work on the folder
    lock = std::make_shared<RunLock>(std::move(*held));
  } catch (const std::exception& e) {
    diagnostic(std::string("no pre-load: ") + e.what());
    return;
  }
  RunRequest request;
  request.target = target;
  request.server_base = options_.server_base;
  request.record = settings_record(settings_file_);
  request.verified = verified_store(settings_file_);
  request.manifest_timeout = options_.manifest_timeout;
  request.download_timeout = options_.download_timeout;
  request.manifest_keys = options_.manifest_keys;
  request.tls = options_.tls;
  request.download_limit = download_limit(settings);
  try {
    controller_->start_preload([this, request = std::move(request), lock](std::stop_token stop) {
      _preload_thread(request, lock, std::move(stop));
    });
  } catch (const std::exception& e) {
    diagnostic(std::string("could not start the pre-load: ") + e.what());
  }
}

void PatcherApp::_stop_preload() { controller_->stop_preload(); }

void PatcherApp::_preload_thread(RunRequest request, std::shared_ptr<RunLock> lock, std::stop_token stop) {
  (void)lock;  // held for the pre-load's length: no other patcher changes the folder meanwhile
  SupportLog log(support_log_file(settings_file_), "window");
  log.run_started(request.server_base, request.target);
  PreloadLines lines(
      [this](const std::string& text) {
        post_to_ui(this, [this, line = QString::fromStdString(text)] { _show_preload_status(line); });
      },
      log);
  const PreloadOutcome outcome = run_preload(request, next_settings_record(settings_file_), lines, stop);
  switch (outcome.ending) {
    case PreloadEnding::Preloaded: log.run_ended("pre-loaded"); break;
    case PreloadEnding::Stopped: log.run_ended("stopped"); break;
    case PreloadEnding::NoNextRelease: log.run_ended("pre-load: no next release"); break;
    case PreloadEnding::NotCurrent: log.run_ended("pre-load: folder not up to date"); break;
    default: log.run_ended("pre-load: not done"); break;
  }
}

void PatcherApp::_show_preload_status(const QString& text) {
  // A run that started meanwhile owns the status line.
  if (busy) return;
  set_status(text);
}

}  // namespace gf
