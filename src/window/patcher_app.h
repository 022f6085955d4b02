#pragma once
#include <QImage>
#include <QMainWindow>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/constants.h"
#include "engine/download.h"
#include "engine/version_label.h"
#include "window/progress_scale.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace gf {

class Canvas;

// Construction knobs with the shipped values as defaults; tests point them at a
// loopback server and shorten the time-outs. Nothing here is settable by the player.
struct PatcherOptions {
  std::string server_base = SERVER_BASE;
  int startup_check_timeout = 10;  // seconds
  int manifest_timeout = 30;
  int download_timeout = 60;
  bool check_version_at_startup = true;
  int kill_timeout_ms = 10000;  // each taskkill before a run
  // The background picture; empty means the shipped one (resource_path("gf_bg.png")).
  std::filesystem::path background_file;
};

// The patcher's one window. Owns every control and all state; only the UI thread
// touches it. Workers reach it through run_on_ui / post_to_ui (window/ui_thread.h).
class PatcherApp : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int WIN_W = 720;
  static constexpr int WIN_H = 460;

  explicit PatcherApp(PatcherOptions options = {}, QWidget* parent = nullptr);
  ~PatcherApp() override;

  void set_status(const QString& text, const QString& detail = QString());

  // ---- window (window/patcher_app.cpp) ----
  QString _format_version_line() const;
  void _refresh_version_line();
  void _update_launch_state();
  void _check_version_at_startup();
  // How many start-up check threads, of any window, have handed over their outcome. The
  // hand-over is queued before the count rises, so one processEvents() after the count is
  // reached delivers it, even when the window is gone.
  static int startup_checks_ended();
  void browse();
  void launch_game();
  // The folder field as a path: "~" expanded, "." when empty, normal platform form.
  std::filesystem::path _game_folder_from_field() const;

  // ---- patch run (engine/patch_run.cpp) ----
  void start_patch();
  void _patch_thread(std::filesystem::path target);
  ProgressFn _make_on_progress(std::uint64_t start);
  void _post_progress(std::uint64_t bytes);

  // ---- housekeeping (engine/housekeeping.cpp) ----
  void _kill_running_game();
  void _cleanup_old_files(const std::filesystem::path& target);

  // ---- look (window/background.cpp, window/styles.cpp) ----
  void _load_bg();

  // State (public so tests can observe it, as the layout table names it).
  QLineEdit* install_dir = nullptr;  // the folder entry; its text is the bound value
  VersionLabel installed_version;
  VersionLabel latest_version;
  bool busy = false;
  Canvas* bg_canvas = nullptr;
  QImage _bg_image_ref;
  QProgressBar* progress = nullptr;
  std::atomic<std::uint64_t> _progress_latest{0};
  std::atomic<bool> _progress_pending{false};
  ProgressScale _progress_scale{1};  // byte counts -> the bar's int range, set per run
  QPushButton* browse_btn = nullptr;
  QPushButton* patch_btn = nullptr;
  QPushButton* launch_btn = nullptr;
  int _version_id = -1;
  int _status_id = -1;
  int _detail_id = -1;
  // The folder chooser behind browse(): (parent, title, initial folder) -> the chosen
  // folder, or an empty text on cancel. Tests replace it; the default is the system's.
  std::function<QString(QWidget*, const QString&, const QString&)> _choose_folder;
  // Called by set_status with the pair it shows; lets tests record the run's sequence.
  std::function<void(const QString& text, const QString& detail)> _status_observer;

 signals:
  // Emitted on the UI thread once the start-up check has ended, with or without a version.
  void startup_check_finished(bool got_version);

 private:
  PatcherOptions options_;
  std::filesystem::path settings_file_;  // worked out once, when the window is built
};

}  // namespace gf
