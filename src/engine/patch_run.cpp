// Check & Patch: from the button press to the run's outcome. start_patch runs on the UI
// thread; _patch_thread on a worker that changes the window only through run_on_ui and
// waits for each change, so the window shows every step in the run's order.

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "engine/check.h"
#include "engine/constants.h"
#include "engine/diagnostics.h"
#include "engine/download.h"
#include "engine/errors.h"
#include "engine/format.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/utf8_path.h"
#include "engine/version_label.h"
#include "state/settings.h"
#include "window/patcher_app.h"
#include "window/qt_paths.h"
#include "window/styles.h"
#include "window/ui_thread.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& utf8) { return QString::fromStdString(utf8); }

// Reads the settings file, sets "installed_version", writes the whole record back.
void record_installed_version(const fs::path& file, const VersionLabel& version) {
  SettingsRecord record = load_settings(file);
  record["installed_version"] = *version;
  save_settings(record, file);
}

}  // namespace

void PatcherApp::start_patch() {
  if (busy) return;
  const fs::path target = _game_folder_from_field();

  std::error_code ec;
  if (!fs::is_regular_file(target / GAME_EXE_REL, ec)) {
    QMessageBox::critical(
        this, QStringLiteral("gh.exe not found"),
        QStringLiteral("gh.exe was not found in:\n\n") + to_qstring(target) +
            QStringLiteral("\n\nCheck the path and make sure you've selected your GlenFallow folder "
                           "(the one that contains gh.exe).\n\n"
                           "If you don't have GlenFallow installed yet, download a fresh client from "
                           "the website first, extract it, then point the patcher at that folder."));
    set_status(QStringLiteral("gh.exe not found in selected folder."));
    return;
  }

  // Remember the folder. A stored "installed_version" is kept: it still describes this
  // folder until a run records another, and the start-up check needs it to light Launch.
  try {
    SettingsRecord record = load_settings(settings_file_);
    record["install_dir"] = path_to_utf8(target);
    save_settings(record, settings_file_);
  } catch (const std::exception& e) {
    diagnostic(std::string("could not save settings: ") + e.what());
    return;
  }

  _kill_running_game();

  busy = true;
  patch_btn->setEnabled(false);
  apply_button_style(launch_btn, ButtonStyle::Plain);
  launch_btn->setEnabled(false);

  // Detached: closing the window ends the program without waiting for the run.
  try {
    std::thread([this, target] { _patch_thread(target); }).detach();
  } catch (const std::exception& e) {
    // No thread, no run: don't leave the window marked busy for good.
    diagnostic(std::string("could not start the patch run: ") + e.what());
    busy = false;
    patch_btn->setEnabled(true);
  }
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

ProgressFn PatcherApp::_make_on_progress(std::uint64_t start) {
  return [this, start](std::uint64_t read, std::uint64_t /*total*/) { _post_progress(start + read); };
}

void PatcherApp::_patch_thread(fs::path target) {
  // Shows a status pair on the UI thread and waits until it is drawn.
  const auto status = [this](QString text, QString detail = QString()) {
    run_on_ui(this, [this, text, detail] { set_status(text, detail); });
  };

  try {
    try {
      _cleanup_old_files(target);

      status(QString::fromUtf8("Fetching manifest\u2026"));
      const Manifest manifest = fetch_manifest(options_.server_base, options_.manifest_timeout);
      // The run's own version: what the start-up check does to latest_version meanwhile
      // never changes what this run records or reports.
      const VersionLabel run_version = manifest.game_version;
      run_on_ui(this, [this, run_version] {
        latest_version = run_version;
        _refresh_version_line();
      });

      status(QString::fromUtf8("Manifest loaded (%1 files). Comparing\u2026").arg(manifest.files.size()));

      const DownloadPlan plan = check_folder(target, manifest.files);
      const std::size_t n = plan.to_download.size();
      status(QStringLiteral("%1 files up to date, %2 need patching (%3 MB).")
                 .arg(plan.ok)
                 .arg(n)
                 .arg(q(mb_text(plan.total_bytes))));

      if (n == 0) {
        run_on_ui(this, [this] {
          _progress_scale = ProgressScale(1);
          progress->setMaximum(1);
          progress->setValue(1);
          progress->repaint();
        });
        status(QStringLiteral("Already up to date."), QStringLiteral("Nothing to download."));
        if (label_known(run_version)) {
          auto changed = std::make_shared<bool>(false);
          run_on_ui(this, [this, run_version, changed] {
            if (!labels_equal(run_version, installed_version)) {
              installed_version = run_version;
              *changed = true;
            }
          });
          if (*changed) {
            record_installed_version(settings_file_, run_version);
            run_on_ui(this, [this] { _refresh_version_line(); });
          }
        }
        run_on_ui(this, [this] { _update_launch_state(); });
      } else {
        const std::uint64_t total = plan.total_bytes;
        run_on_ui(this, [this, total] {
          _progress_scale = ProgressScale(total);
          progress->setValue(0);
          progress->setMaximum(_progress_scale.bar_maximum());
          progress->setValue(0);
          progress->repaint();
        });
        std::uint64_t done_bytes = 0;
        const auto started = std::chrono::steady_clock::now();
        const QString total_mb = q(mb_text(total));

        for (std::size_t i = 0; i < n; ++i) {
          const ManifestEntry& entry = plan.to_download[i];
          const std::string rel = entry.path();
          status(QStringLiteral("[%1/%2] %3").arg(i + 1).arg(n).arg(q(rel)),
                 QStringLiteral("%1 / %2 MB").arg(q(mb_text(done_bytes)), total_mb));
          const std::uint64_t start = done_bytes;
          try {
            download_to(manifest.base_url + rel, local_file(target, rel), entry, _make_on_progress(start),
                        options_.download_timeout);
          } catch (const std::exception& e) {
            status(QStringLiteral("Error."), q(rel + ": " + e.what()));
            throw;
          }
          // The manifest's size, not the bytes received, so the bar ends exactly full.
          done_bytes = start + entry.size();
          _post_progress(done_bytes);
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        auto previous = std::make_shared<VersionLabel>();
        run_on_ui(this, [this, previous, run_version] {
          *previous = installed_version;
          if (label_known(run_version)) installed_version = run_version;
        });
        if (label_known(run_version)) {
          record_installed_version(settings_file_, run_version);
          run_on_ui(this, [this] { _refresh_version_line(); });
        }

        std::string ver_summary;
        if (label_known(*previous) && label_known(run_version) && !labels_equal(*previous, run_version))
          ver_summary = "  Version " + label_text(*previous) + " \u2192 " + label_text(run_version) + ".";
        else if (label_known(run_version))
          ver_summary = "  Version " + label_text(run_version) + ".";

        status(QStringLiteral("Patch complete."),
               QStringLiteral("%1 files updated, %2 MB in %3s.%4")
                   .arg(n)
                   .arg(q(mb_text(total)), q(seconds_text(elapsed)), q(ver_summary)));
        run_on_ui(this, [this] {
          apply_button_style(launch_btn, ButtonStyle::Go);
          launch_btn->setEnabled(true);
        });
      }
    } catch (const NetworkError& e) {
      const QString desc = q(e.what());
      run_on_ui(this, [this, desc] {
        QMessageBox::critical(this, QStringLiteral("Network error"),
                              QStringLiteral("Could not reach the patch server.\n\n") + desc);
        set_status(QStringLiteral("Network error."));
      });
    } catch (const std::exception& e) {
      const QString desc = q(e.what());
      run_on_ui(this, [this, desc] {
        QMessageBox::critical(this, QStringLiteral("Patch failed"), desc);
        set_status(QStringLiteral("Patch failed."), desc);
      });
    } catch (...) {
      const QString desc = QStringLiteral("Unexpected failure.");
      run_on_ui(this, [this, desc] {
        QMessageBox::critical(this, QStringLiteral("Patch failed"), desc);
        set_status(QStringLiteral("Patch failed."), desc);
      });
    }
  } catch (...) {
    // Reporting itself failed; nothing may leave this thread. The reset below still runs.
  }

  // The last touch of the window: nothing after this may use `this`.
  run_on_ui(this, [this] {
    busy = false;
    patch_btn->setEnabled(true);
  });
}

}  // namespace gf
