// The player's settings in their dialog, Verify files from it, and a check's progress.

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>

#include "state/support_log.h"
#include "support/test_server.h"
#include "window/progress_bar.h"
#include "window/settings_dialog.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

using json = nlohmann::ordered_json;

// Runs `act` on the settings dialog once it is up, then presses `button` of it.
void with_settings_dialog(PatcherApp& app, const std::function<void(SettingsDialog&)>& act,
                          QDialogButtonBox::StandardButton button = QDialogButtonBox::Ok) {
  // The click on settings_btn does not return until the dialog is closed, so the work on the
  // dialog has to come from a timer that fires inside the dialog's own event loop. The flag tells
  // afterwards whether the dialog ever came up.
  bool done = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
    // The timer keeps ticking until the click returns, and may tick again while act runs an event
    // loop of its own. Setting the flag before act keeps act to one run per call.
    if (!dialog || done) return;
    done = true;
    act(*dialog);
    // An act may close the dialog itself; then there is no button left to press.
    if (dialog->isVisible()) dialog->findChild<QDialogButtonBox*>("settings_buttons")->button(button)->click();
  });
  poll.start();
  auto* open = app.findChild<QPushButton*>("settings_btn");
  // A failed ASSERT here leaves only this helper, not the test that called it, so the caller's
  // later checks still run.
  ASSERT_NE(open, nullptr);
  ASSERT_TRUE(open->isEnabled());
  open->click();
  poll.stop();
  ASSERT_TRUE(done) << "the settings dialog did not open";
}

json settings_of(const fs::path& file) { return json::parse(read_file(file)); }

TEST(WindowSettings, TheDialogSavesWhatChangedAndKeepsEveryOtherKey) {
  RunHarness h(PatcherOptions{});
  // 300 is chosen because it does not survive the round trip through the shown speed: 300 / 1024
  // is 0.293, shown as 0.3, and 0.3 * 1024 would come back as 307.
  const json start = {{"install_dir", path_to_utf8(h.game)},
                      {"download_limit_kib", 300},
                      {"a_later_version's_key", {{"kept", true}}},
                      {"preload", true}};
  write_file(h.settings, start.dump(2));
  PatcherApp& app = h.window();

  // Shown as a speed; OK with nothing changed writes nothing back (300 KiB stays 300).
  with_settings_dialog(app, [](SettingsDialog& d) {
    EXPECT_TRUE(d.findChild<QCheckBox*>("limit_on")->isChecked());
    EXPECT_EQ(d.findChild<QDoubleSpinBox*>("download_limit")->text().toStdString(), "0.3 MB/s");
    EXPECT_TRUE(d.findChild<QCheckBox*>("preload")->isChecked());
  });
  // ordered_json compares objects in key order, so this also fails if the keys were rearranged.
  EXPECT_EQ(settings_of(h.settings), start);

  with_settings_dialog(app, [](SettingsDialog& d) {
    d.findChild<QDoubleSpinBox*>("download_limit")->setValue(1.5);
    d.findChild<QCheckBox*>("preload")->setChecked(false);
  });
  // Assigning to a key that exists keeps its place, so expected stays in the order of the file.
  json expected = start;
  // 1.5 MB/s at 1024 KiB to the MB.
  expected["download_limit_kib"] = 1536;
  expected["preload"] = false;
  EXPECT_EQ(settings_of(h.settings), expected);

  // Cancel keeps the file as it is; no limit is written as 0.
  with_settings_dialog(
      app, [](SettingsDialog& d) { d.findChild<QCheckBox*>("limit_on")->setChecked(false); },
      QDialogButtonBox::Cancel);
  EXPECT_EQ(settings_of(h.settings), expected);
  with_settings_dialog(app, [](SettingsDialog& d) { d.findChild<QCheckBox*>("limit_on")->setChecked(false); });
  expected["download_limit_kib"] = 0;
  EXPECT_EQ(settings_of(h.settings), expected);
}

TEST(WindowSettings, TheLogFolderButtonOpensTheSupportLogsFolder) {
  RunHarness h(PatcherOptions{});
  PatcherApp& app = h.window();
  std::vector<fs::path> opened;
  // Records the folder in place of opening one on the machine that runs the test.
  app.set_folder_opener([&opened](const fs::path& folder) {
    opened.push_back(folder);
    return true;
  });
  with_settings_dialog(app, [](SettingsDialog& d) { d.findChild<QPushButton*>("open_log_btn")->click(); });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], support_log_file(h.settings).parent_path());
}

// Verify files from the dialog reads every file, shows how far the check is, repairs what
// differs and says so in the support log.
TEST(WindowSettings, VerifyFilesReadsEveryFileAndShowsItsProgress) {
  TestServer server;
  const std::vector<ServedFile> release = {{"gh.exe", "game program"}, {"data/a.pak", std::string(300000, 'a')}};
  PatcherOptions options;
  options.server_base = server.base_url();
  // With no delay before progress is shown, even a check of two small files reports it.
  options.check_progress_after = std::chrono::milliseconds(0);
  RunHarness h(options);
  lay_out(h.tmp.path() / "server", release);
  server.serve_directory("/client/", path_to_utf8(h.tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body(release, json("1.0"))));
  std::vector<ServedFile> local = release;
  // With the size unchanged, only reading the content can tell this file from the release.
  local[1].content[7] = 'b';  // the same size, one byte off
  lay_out(h.game, local);
  PatcherApp& app = h.window();
  probe(app).install_dir->setText(to_qstring(h.game));
  auto* bar = app.findChild<ProgressBar*>("progress");
  ASSERT_NE(bar, nullptr);
  std::vector<std::pair<int, int>> bar_seen;
  QObject::connect(bar, &ProgressBar::valueChanged, [&](int v) { bar_seen.emplace_back(v, bar->maximum()); });

  with_settings_dialog(app, [](SettingsDialog& d) { d.findChild<QPushButton*>("verify_btn")->click(); });
  // The check outlives the dialog, so the test keeps the event loop turning until the window is
  // idle again.
  ASSERT_TRUE(QTest::qWaitFor([&app] { return !app.is_busy(); }, 60000)) << dump(h.statuses);
  // Compares the whole folder, so a leftover extra file would fail here as well as an unrepaired
  // one.
  EXPECT_EQ(tree(h.game), as_map(release));
  const auto checking = std::find_if(h.statuses.begin(), h.statuses.end(),
                                     [](const StatusPair& s) { return s.first.starts_with("Checking files: "); });
  ASSERT_NE(checking, h.statuses.end()) << dump(h.statuses);
  // The two files hold 12 + 300000 bytes, 0.286 MB, which rounds to 0.3; the amount done varies
  // with timing.
  EXPECT_TRUE(text_matches("Checking files: {any} / 0.3 MB", checking->first, "")) << checking->first;
  EXPECT_FALSE(bar_seen.empty());
  const std::string log = read_file(support_log_file(h.settings));
  // Both files count as hashed, the intact gh.exe included.
  EXPECT_NE(log.find("check: verify files: record not used, 2 files hashed"), std::string::npos) << log;
}

}  // namespace
}  // namespace gf::test
