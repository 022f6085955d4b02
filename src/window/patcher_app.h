#pragma once
#include <QImage>
#include <QMainWindow>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/base/constants.h"
#include "engine/run/patch_run.h"
#include "engine/run/patcher_update.h"
#include "engine/release/version_label.h"
#include "state/run_lock.h"
#include "window/progress_scale.h"

class QLineEdit;
class QPushButton;

namespace gf {

class Canvas;
class ProgressBar;
class CommandRunner;
class TaskbarProgress;
class RunController;
class WindowRunObserver;
class SupportLog;
struct PatcherAppProbe;

// Construction knobs with the shipped values as defaults; tests point them at a
// loopback server and shorten the time-outs. Nothing here is settable by the player.
struct PatcherOptions {
  std::string server_base = SERVER_BASE;
  int startup_check_timeout = 10;  // seconds
  int manifest_timeout = 30;
  int download_timeout = 60;
  bool check_version_at_startup = true;
  bool kill_game_before_run = ON_WINDOWS;  // taskkill the game's processes before a run
  int kill_timeout_ms = 10000;             // each taskkill before a run
  // The publisher keys release lists must be signed with (empty: unsigned), and whose
  // certificates an https server may show (the system's store unless a CA file is named).
  std::vector<PublicKey> manifest_keys = builtin_manifest_keys();
  TlsTrust tls;
  // The background picture; empty means the shipped one (resource_path("gf_bg.png")).
  std::filesystem::path background_file;
  // The taskbar button's progress for the window; empty means the system's.
  std::function<std::unique_ptr<TaskbarProgress>(QWidget& window)> taskbar;
  // The patcher's update of itself at start-up, from the server's patcher/ folder. Off
  // unless the program turns it on, so that a window under test leaves its files alone.
  bool update_patcher = false;
  // The installation the update replaces; empty means the running program's folder.
  std::filesystem::path patcher_install_dir;
  // Starts the new program once its files are in place; empty means the system's start.
  std::function<bool(const std::filesystem::path& program, const std::vector<std::string>& args)> start_program;
  // How long the new program has to say it runs before the old files are put back.
  std::chrono::milliseconds patcher_confirm_within{30000};
  // Pre-loading the next release while idle after the start-up check (the settings'
  // "preload" can still turn it off). Off unless the program turns it on, so that a
  // window under test asks the server for nothing more.
  bool preload = false;
  // How long a run's check reads before the window shows its progress.
  std::chrono::milliseconds check_progress_after{250};
};

// The patcher's one window: a view of the patch run (engine/run/patch_run.h). Owns every
// control and all state; only the UI thread touches it. Its threads (the start-up check,
// the patcher's update of itself and the run's worker) belong to its RunController, which stops and joins them before
// the window goes.
class PatcherApp : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int WIN_W = 720;
  static constexpr int WIN_H = 460;

  explicit PatcherApp(PatcherOptions options = {}, QWidget* parent = nullptr);
  ~PatcherApp() override;

  // The actions of the window's buttons.
  void start_patch();
  // Check & Patch reading every file, whatever the record of what was verified says.
  void verify_files();
  // The player's settings in their dialog; Verify files starts from there.
  void open_settings();
  void browse();
  void launch_game();

  void set_status(const QString& text, const QString& detail = QString());

  bool is_busy() const { return busy; }

  // The folder chooser behind browse(): (parent, title, initial folder) -> the chosen
  // folder, or an empty text on cancel. The default is the system's.
  using FolderChooser = std::function<QString(QWidget*, const QString&, const QString&)>;
  void set_folder_chooser(FolderChooser chooser) { _choose_folder = std::move(chooser); }
  // Shows a folder in the system's file manager (the settings' log folder button); none:
  // the desktop's.
  using FolderOpener = std::function<bool(const std::filesystem::path&)>;
  void set_folder_opener(FolderOpener opener) { _open_folder = std::move(opener); }

 signals:
  // Every status pair as set_status shows it.
  void status_shown(const QString& text, const QString& detail);
  // Emitted on the UI thread once the start-up check has ended, with or without a version.
  void startup_check_finished(bool got_version);
  // Emitted on the UI thread when a run has ended and the window is idle again.
  void run_finished();
  // The patcher's update started its new program, which has taken over: this one closes
  // its window and must end.
  void patcher_handed_over();
  // Emitted on the UI thread once the patcher's update has ended any other way.
  void patcher_update_finished();

 private:
  // Hands the run's reports to the members under "the run" below, on the UI thread
  // (_post_progress excepted, which the worker calls); it touches no field itself.
  friend class WindowRunObserver;
  friend struct PatcherAppProbe;  // the tests' view of the window's state

  // ---- window (window/patcher_app.cpp) ----
  QString _format_version_line() const;
  void _refresh_version_line();
  void _update_launch_state();
  void _check_version_at_startup();
  void _end_startup_check(const VersionLabel& latest, bool got_version);
  // The folder field as a path: "~" expanded, "." when empty, normal platform form.
  std::filesystem::path _game_folder_from_field() const;
  void _load_bg();
  // Accessible names and descriptions, tab order, Enter and Space on the buttons.
  void _make_accessible();
  // The background picture for a device pixel ratio, from the decoded picture.
  void _prepare_bg(qreal ratio);

  // ---- the run (window/patcher_app_run.cpp) ----
  void _start_run(bool verify_all);
  void _kill_running_game();
  // Body of the run's worker thread: the engine's run, shown in this window.
  void _patch_thread(RunRequest request, std::shared_ptr<SupportLog> log, std::stop_token stop);
  void _post_progress(std::uint64_t bytes);
  void _show_progress_range(std::uint64_t maximum);
  void _show_rate(const QString& speed_and_time_left);
  void _show_latest_version(const VersionLabel& version);
  void _set_installed_version(const VersionLabel& version);
  void _light_launch();
  void _show_failure(const QString& title, const QString& message);
  void _end_run();
  TaskbarProgress& _taskbar_progress();  // made when a run first needs it
  // Launch lit or not, as the versions and the last run say; held off while the patcher
  // swaps its files.
  void _show_launch(bool lit);

  // ---- the idle pre-load of the next release (window/patcher_app_preload.cpp) ----
  // Starts it when it is on, the window idle and the folder free; stops it at once.
  void _start_preload();
  void _stop_preload();
  void _preload_thread(RunRequest request, std::shared_ptr<RunLock> lock, std::stop_token stop);
  void _show_preload_status(const QString& text);

  // ---- the patcher's update of itself (window/patcher_app_update.cpp) ----
  void _start_patcher_update();
  // Body of the update's worker: settles what an earlier update left, then updates.
  void _patcher_update_thread(std::filesystem::path settings, std::optional<std::filesystem::path> install,
                              std::optional<PatcherUpdateRequest> request, std::stop_token stop);
  void _run_patcher_update(std::filesystem::path settings, std::optional<std::filesystem::path> install,
                           std::optional<PatcherUpdateRequest> request, std::stop_token stop);
  // On the worker, once every file is fetched: returns when no run is going and none can
  // start. Throws Stopped when the window goes.
  void _wait_for_swap(std::stop_token stop);
  void _begin_patcher_swap();
  void _show_update_status(const QString& text, const QString& detail);
  void _end_patcher_update(const PatcherUpdateOutcome& outcome, bool shown);

  QLineEdit* install_dir = nullptr;  // the folder entry; its text is the bound value
  VersionLabel installed_version;
  VersionLabel latest_version;
  bool busy = false;
  Canvas* bg_canvas = nullptr;
  QImage _bg_image_ref;
  QImage _bg_source;  // the decoded picture, kept to prepare it again for another screen
  ProgressBar* progress = nullptr;
  std::atomic<std::uint64_t> _progress_latest{0};
  std::atomic<bool> _progress_pending{false};
  ProgressScale _progress_scale{1};  // byte counts -> the bar's int range, set per run
  std::uint64_t _progress_total = 1;
  int _taskbar_value = -1;  // the bar value the taskbar shows; -1: none yet
  std::unique_ptr<TaskbarProgress> _taskbar;
  QPushButton* browse_btn = nullptr;
  QPushButton* patch_btn = nullptr;
  QPushButton* launch_btn = nullptr;
  QPushButton* settings_btn = nullptr;
  bool _launch_lit = false;         // what Launch shows once nothing holds it off
  bool _patcher_updating = false;   // the update's swap is near or under way: no run starts
  bool _preload_ready = false;      // the start-up check has ended: idle time may pre-load
  int _version_id = -1;
  int _status_id = -1;
  int _detail_id = -1;
  FolderChooser _choose_folder;
  FolderOpener _open_folder;

  PatcherOptions options_;
  std::filesystem::path settings_file_;  // worked out once, when the window is built
  std::unique_ptr<CommandRunner> runner_;
  // The run's lock on its game folder, from start_patch until _end_run; declared before
  // the controller, so a window closed mid-run lets it go only once the worker has stopped.
  std::optional<RunLock> _run_lock;
  SupportLog* _run_log = nullptr;  // the starting run's log while start_patch clears the way
  // Where the update's worker waits before its swap for the run in progress to end; set
  // and cleared on the UI thread.
  struct SwapGate {
    std::mutex mutex;
    std::condition_variable_any run_ended;
    bool run_going = false;
  };
  SwapGate _swap_gate;
  // Last member: destroyed first, so its threads are stopped and joined while every
  // control they report to still exists.
  std::unique_ptr<RunController> controller_;
};

}  // namespace gf
