// The patcher's update of itself in the window: at start-up, on a worker owned by the
// window's RunController, beside the start-up check. Its download runs alongside whatever
// the player does; from the swap on, no run goes and none starts, and once the new
// program has taken over this one closes.

#include "window/patcher_app.h"

#include <QPushButton>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "build_config.h"
#include "engine/base/diagnostics.h"
#include "engine/base/errors.h"
#include "engine/files/paths.h"
#include "platform/self_update.h"
#include "state/program_dir.h"
#include "state/support_log.h"
#include "window/run_controller.h"
#include "window/styles.h"
#include "window/ui_thread.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

const QString UPDATE_FAILED_STATUS = QStringLiteral("Patcher update failed.");

// The update's statuses, posted to the window without waiting; remembers whether it said
// anything, since an update that never got as far as saying so fails without a word.
class PostedStatus final : public StatusSink {
 public:
  explicit PostedStatus(std::function<void(const QString&, const QString&)> post) : post_(std::move(post)) {}
  void status(const std::string& text, const std::string& detail) override {
    shown_.store(true);
    post_(q(text), q(detail));
  }
  bool shown() const { return shown_.load(); }

 private:
  std::function<void(const QString&, const QString&)> post_;
  std::atomic<bool> shown_{false};  // the download's progress may come from its own threads
};

}  // namespace

// ---- UI thread -----------------------------------------------------------------------

void PatcherApp::_start_patcher_update() {
  std::optional<PatcherUpdateRequest> request;
  if (options_.update_patcher) {
    request = self_update_request(settings_file_, options_.server_base, {});  // the window takes no arguments
    if (request) {
      if (!options_.patcher_install_dir.empty()) request->install_dir = options_.patcher_install_dir;
      request->keys = options_.manifest_keys;
      request->tls = options_.tls;
      request->timeout = options_.manifest_timeout;
      request->confirm_within = options_.patcher_confirm_within;
      if (options_.start_program) request->start = options_.start_program;
    } else {
      diagnostic("patcher update skipped: the program's own file was not found");
    }
  }
  std::optional<fs::path> install;
  if (!options_.patcher_install_dir.empty()) install = options_.patcher_install_dir;
  // Without an update to make and nothing an earlier one left, there is no work for a thread.
  const std::optional<fs::path> folder = install ? install : program_dir();
  std::error_code ec;
  if (!request && !(folder && fs::exists(fs::symlink_status(*folder / fs::path(std::string(UPDATE_FOLDER)), ec))))
    return;
  try {
    controller_->start_update([this, settings = settings_file_, install, request = std::move(request)](
                                  std::stop_token stop) { _patcher_update_thread(settings, install, request, stop); });
  } catch (const std::exception& e) {
    // The next start settles and updates instead.
    diagnostic(std::string("could not start the patcher's update: ") + e.what());
  }
}

void PatcherApp::_begin_patcher_swap() {
  _patcher_updating = true;
  patch_btn->setEnabled(false);
  apply_button_style(launch_btn, ButtonStyle::Plain);
  launch_btn->setEnabled(false);
  const std::lock_guard lock(_swap_gate.mutex);
  _swap_gate.run_going = busy;
}

// A run in progress has the status line to itself: its statuses come many a second and
// the two would take turns. The update shows itself again at its next status.
void PatcherApp::_show_update_status(const QString& text, const QString& detail) {
  if (!busy) set_status(text, detail);
}

void PatcherApp::_end_patcher_update(const PatcherUpdateOutcome& outcome, bool shown) {
  const bool held = _patcher_updating;
  _patcher_updating = false;
  switch (outcome.ending) {
    case PatcherUpdateEnding::Handed:
      emit patcher_handed_over();
      close();
      return;
    case PatcherUpdateEnding::RolledBack:
      _show_update_status(UPDATE_FAILED_STATUS, q(outcome.message + " The patcher carries on as version " +
                                                  std::string(PATCHER_VERSION) + "."));
      break;
    case PatcherUpdateEnding::Failed:
      // Most servers publish no patcher at all: a failure to find or read its list, or a
      // network error before anything was shown, is nothing a player can act on.
      if (shown || held) _show_update_status(UPDATE_FAILED_STATUS, q(outcome.message));
      break;
    case PatcherUpdateEnding::Current:
    case PatcherUpdateEnding::Stopped:
      break;
  }
  if (held) {
    patch_btn->setEnabled(!busy);
    _show_launch(_launch_lit);
  }
  emit patcher_update_finished();
}

// ---- the worker ----------------------------------------------------------------------

void PatcherApp::_patcher_update_thread(fs::path settings, std::optional<fs::path> install,
                                        std::optional<PatcherUpdateRequest> request, std::stop_token stop) {
  // Nothing escapes the thread; the engine's calls report rather than throw, so this is
  // for the unforeseen (memory) only.
  try {
    _run_patcher_update(std::move(settings), std::move(install), std::move(request), std::move(stop));
  } catch (const std::exception& e) {
    diagnostic(std::string("patcher update: ") + e.what());
  } catch (...) {
    diagnostic("patcher update: unknown failure");
  }
}

void PatcherApp::_run_patcher_update(fs::path settings, std::optional<fs::path> install,
                                     std::optional<PatcherUpdateRequest> request, std::stop_token stop) {
  const fs::path log = support_log_file(settings);
  const auto post_status = [this](const QString& text, const QString& detail) {
    post_to_ui(this, [this, text, detail] { _show_update_status(text, detail); });
  };

  const StartSettled settled = settle_at_start(settings, PATCHER_VERSION, std::chrono::seconds(60), install, stop);
  if (settled.confirmed) append_support_note(log, "window", std::string("patcher updated to version ") + PATCHER_VERSION);
  if (settled.settled == SwapSettled::RolledBack)
    // This program may be the new one, its files put back from under it: the note names
    // the version the installation holds now.
    append_support_note(log, "window", "an unfinished update of the patcher was undone; the installation is version " +
                                           settled.version);
  if (!settled.message.empty()) {
    append_support_note(log, "window", "patcher update failed: " + settled.message);
    post_status(UPDATE_FAILED_STATUS, q(settled.message));
  }
  // A program an update started has just been brought up to date, or its update was undone
  // before it could say it runs: another update now would only start the same chain again.
  if (!request || stop.stop_requested() || started_by_update()) return;

  PostedStatus status(post_status);
  request->before_swap = [this, stop] { _wait_for_swap(stop); };
  const PatcherUpdateOutcome outcome = run_self_update(*request, settings, status, stop);
  if (outcome.ending == PatcherUpdateEnding::Stopped) return;  // the window is going
  switch (outcome.ending) {
    case PatcherUpdateEnding::Handed:
      append_support_note(log, "window", "patcher updated from version " + request->running_version + " to " +
                                             outcome.version + "; the new program carries on");
      break;
    case PatcherUpdateEnding::RolledBack:
      append_support_note(log, "window", "patcher update to version " + outcome.version +
                                             " rolled back: " + outcome.message);
      break;
    case PatcherUpdateEnding::Failed:
      if (status.shown()) append_support_note(log, "window", "patcher update failed: " + outcome.message);
      break;
    default:
      break;
  }
  post_to_ui(this, [this, outcome, shown = status.shown()] { _end_patcher_update(outcome, shown); });
}

void PatcherApp::_wait_for_swap(std::stop_token stop) {
  if (!run_on_ui(this, [this] { _begin_patcher_swap(); }, stop)) throw Stopped();
  std::unique_lock lock(_swap_gate.mutex);
  if (!_swap_gate.run_ended.wait(lock, stop, [this] { return !_swap_gate.run_going; })) throw Stopped();
}

}  // namespace gf
