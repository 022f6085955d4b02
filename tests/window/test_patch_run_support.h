#pragma once
// What the patch-run tests share: a window on its own settings location and loopback
// server, a recorder of every status pair and dialog, and helpers to lay out folders.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QLineEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/utf8_path.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"
#include "window/patcher_app.h"
#include "window/qt_paths.h"
#include "window/window_probe.h"

namespace gf::test {

struct ShownDialog {
  std::string title;
  std::string text;
  StatusPair status_while_shown;  // what the status lines read behind the dialog
};

// A window on a temporary settings location, with every status pair and dialog recorded.
// Build order matters: APPDATA must point at the temp folder before the window reads it.
// Its runs close game processes only when `close_game` asks for it (a window does on
// Windows): the system's taskkill would end every gh.exe of the session, the player's game
// or another test's stand-in.
class RunHarness {
 public:
  TempDir tmp;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
  std::unique_ptr<PatcherApp> app;
  std::vector<StatusPair> statuses;
  std::vector<ShownDialog> dialogs;

  explicit RunHarness(PatcherOptions options, bool startup_check = false, int timeout = 5, bool close_game = false) {
    options.check_version_at_startup = startup_check;
    options.kill_game_before_run = close_game;
    options.manifest_timeout = timeout;
    options.download_timeout = timeout;
    options.kill_timeout_ms = std::min(options.kill_timeout_ms, 5000);
    opts_ = options;
    dismisser_.setInterval(10);
    QObject::connect(&dismisser_, &QTimer::timeout, [this] { dismiss(); });
    dismisser_.start();
  }

  // The window goes first: it stops and joins a run still going, before the folders and
  // the environment it uses are gone.
  ~RunHarness() { app.reset(); }

  // The window as the program builds it, with the recorder attached afterwards.
  PatcherApp& window() {
    if (!app) {
      app = std::make_unique<PatcherApp>(opts_);
      QObject::connect(app.get(), &PatcherApp::status_shown, [this](const QString& t, const QString& d) {
        statuses.emplace_back(t.toStdString(), d.toStdString());
      });
    }
    return *app;
  }

  // Types `field` into the folder entry, presses Check & Patch and waits for the end.
  ::testing::AssertionResult check_and_patch(const QString& field) {
    PatcherApp& w = window();
    probe(w).install_dir->setText(field);
    probe(w).patch_btn->click();
    if (!QTest::qWaitFor([&w] { return !w.is_busy(); }, 60000))
      return ::testing::AssertionFailure() << "the run did not end\n" << dump(statuses);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult check_and_patch() { return check_and_patch(to_qstring(game)); }

  std::string launch_style() const { return probe(app).launch_btn->property("gfStyle").toString().toStdString(); }

  std::optional<json> settings_record() const {
    if (!fs::exists(settings)) return std::nullopt;
    return json::parse(read_file(settings));
  }

 private:
  void dismiss() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("gfSeen").toBool()) return;
    box->setProperty("gfSeen", true);
    dialogs.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                       statuses.empty() ? StatusPair{} : statuses.back()});
    box->accept();
  }

  PatcherOptions opts_;
  QTimer dismisser_;
};

}  // namespace gf::test
