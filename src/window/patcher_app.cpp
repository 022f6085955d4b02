#include "window/patcher_app.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QImageReader>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "engine/base/diagnostics.h"
#include "platform/process_runner.h"
#include "platform/taskbar.h"
#include "state/game_folder.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "window/accessibility.h"
#include "window/background.h"
#include "window/canvas.h"
#include "window/layout_fit.h"
#include "window/qt_paths.h"
#include "window/progress_bar.h"
#include "window/run_controller.h"
#include "window/styles.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

QString label_qtext(const VersionLabel& label) { return QString::fromStdString(label_text(label)); }

}  // namespace

PatcherApp::PatcherApp(PatcherOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      runner_(std::make_unique<ProcessRunner>()),
      controller_(std::make_unique<RunController>(*this)) {
  // 1. The window itself.
  setWindowTitle(QStringLiteral("GlenFallow Patcher"));
  setFixedSize(WIN_W, WIN_H);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor("#0d0d10"));
  setPalette(pal);
  setAutoFillBackground(true);

  // 2. Remembered state.
  settings_file_ = settings_file();
  // First of all: a new program an update just started has a short while to say it runs.
  _start_patcher_update();
  const SettingsRecord record = load_settings(settings_file_);
  install_dir = new QLineEdit(to_qstring(initial_install_dir(record)));
  installed_version = initial_installed_version(record);
  latest_version.reset();
  busy = false;

  // 3. The canvas covering the window.
  install_canvas_accessibility();
  bg_canvas = new Canvas(QColor("#0d0d10"), this);
  bg_canvas->setObjectName(QStringLiteral("bg_canvas"));
  bg_canvas->setFixedSize(WIN_W, WIN_H);
  setCentralWidget(bg_canvas);

  // 4. The picture beneath everything, 5. the look.
  _load_bg();
  apply_theme();

  // 6. Items in drawing order.
  const int cx = WIN_W / 2;
  bg_canvas->add_text({cx, 36}, Anchor::Center, ui_font(22, true), QColor("#ffa033"),
                      QStringLiteral("GlenFallow Patcher"));
  bg_canvas->add_text({cx, 70}, Anchor::Center, ui_font(9), QColor("#cfcfcf"),
                      QStringLiteral("Patches the client. Your settings, hotkeys, and macros are preserved."));
  _version_id = bg_canvas->add_text({cx, 92}, Anchor::Center, ui_font(9, true), QColor("#ffa033"),
                                    _format_version_line());
  bg_canvas->add_text({32, 120}, Anchor::West, ui_font(10, true), QColor("#e8e8e8"),
                      QStringLiteral("Game folder (where gh.exe is located)"));

  install_dir->setParent(bg_canvas);
  install_dir->setObjectName(QStringLiteral("install_dir"));
  install_dir->setGeometry(32, 144, 560, 36);
  // The window's face at Windows' default size, not the platform's default font (which
  // under Wine is the same math-font substitute).
  install_dir->setFont(ui_font(9));
  apply_entry_style(install_dir);

  browse_btn = new QPushButton(QStringLiteral("Browse\u2026"), bg_canvas);
  browse_btn->setObjectName(QStringLiteral("browse_btn"));
  browse_btn->setGeometry(600, 144, 88, 36);
  apply_button_style(browse_btn, ButtonStyle::Plain);
  connect(browse_btn, &QPushButton::clicked, this, [this] { browse(); });

  progress = new ProgressBar(bg_canvas);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setGeometry(32, 210, 656, 16);
  progress->setRange(0, 100);
  progress->setValue(0);

  _status_id = bg_canvas->add_text({32, 244}, Anchor::West, ui_font(10), QColor("#ffffff"),
                                   QStringLiteral("Ready."));
  _detail_id = bg_canvas->add_text({32, 268}, Anchor::West, ui_font(9), QColor("#cfcfcf"), QString());

  patch_btn = new QPushButton(QStringLiteral("Check && Patch"), bg_canvas);  // "&&": a plain "&", not a shortcut
  patch_btn->setObjectName(QStringLiteral("patch_btn"));
  patch_btn->setGeometry(32, 380, 160, 44);
  apply_button_style(patch_btn, ButtonStyle::Accent);
  connect(patch_btn, &QPushButton::clicked, this, [this] { start_patch(); });

  launch_btn = new QPushButton(QStringLiteral("Launch"), bg_canvas);
  launch_btn->setObjectName(QStringLiteral("launch_btn"));
  launch_btn->setGeometry(600, 380, 88, 44);
  apply_button_style(launch_btn, ButtonStyle::Plain);
  launch_btn->setEnabled(false);
  connect(launch_btn, &QPushButton::clicked, this, [this] { launch_game(); });

  // The player's settings: a plain button beside Launch, as Browse… sits beside the field.
  settings_btn = new QPushButton(QStringLiteral("Settings\u2026"), bg_canvas);
  settings_btn->setObjectName(QStringLiteral("settings_btn"));
  apply_button_style(settings_btn, ButtonStyle::Plain);
  connect(settings_btn, &QPushButton::clicked, this, [this] { open_settings(); });

  // Room for the texts under whatever fonts this system has; names, descriptions and the
  // keyboard's order for those who don't use a mouse or the screen.
  fit_controls_to_text({install_dir, browse_btn, patch_btn, launch_btn});
  const int settings_w = std::max(88, button_text_box(settings_btn, ButtonStyle::Plain).width());
  settings_btn->setGeometry(launch_btn->x() - 8 - settings_w, launch_btn->y(), settings_w, launch_btn->height());
  _make_accessible();

  set_folder_chooser([](QWidget* parent, const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, title, start);
  });

  // 7. The latest version, in the background.
  if (options_.check_version_at_startup) _check_version_at_startup();
}

// The threads go first, while every control they report to still exists.
PatcherApp::~PatcherApp() { controller_.reset(); }

void PatcherApp::set_status(const QString& text, const QString& detail) {
  bg_canvas->set_text(_status_id, text);
  bg_canvas->set_text(_detail_id, detail);
  // Now, not at the next idle moment: the UI thread may stay busy in an action.
  bg_canvas->repaint_changed_texts();
  emit status_shown(text, detail);
}

QString PatcherApp::_format_version_line() const {
  const QString installed = label_known(installed_version) ? label_qtext(installed_version)
                                                           : QStringLiteral("unknown");
  const QString latest = label_known(latest_version) ? label_qtext(latest_version)
                                                     : QStringLiteral("checking\u2026");
  return QStringLiteral("Installed: %1    Latest: %2").arg(installed, latest);
}

void PatcherApp::_refresh_version_line() {
  try {
    bg_canvas->set_text(_version_id, _format_version_line());
  } catch (const std::exception&) {
    // A label that can't be shown leaves the line as it was.
  }
}

void PatcherApp::_update_launch_state() {
  const bool in_sync = label_present(installed_version) && label_present(latest_version) &&
                       labels_equal(installed_version, latest_version);
  _show_launch(in_sync);
}

void PatcherApp::_show_launch(bool lit) {
  _launch_lit = lit;
  const bool on = lit && !_patcher_updating;
  apply_button_style(launch_btn, on ? ButtonStyle::Go : ButtonStyle::Plain);
  launch_btn->setEnabled(on);
}

void PatcherApp::_check_version_at_startup() {
  controller_->start_check(ManifestSource{options_.server_base, options_.startup_check_timeout, options_.manifest_keys,
                                          settings_record(settings_file_), options_.tls, {}, {}},
                           [this](const VersionLabel& latest, bool got_version) {
                             _end_startup_check(latest, got_version);
                           });
}

void PatcherApp::_end_startup_check(const VersionLabel& latest, bool got_version) {
  if (got_version) {
    latest_version = latest;
    _refresh_version_line();
    _update_launch_state();
  }
  emit startup_check_finished(got_version);
  _preload_ready = true;
  _start_preload();
}

void PatcherApp::browse() {
  const QString chosen =
      _choose_folder(this, QStringLiteral("Choose your GlenFallow folder"), install_dir->text());
  if (!chosen.isEmpty()) install_dir->setText(QDir::toNativeSeparators(chosen));
}

fs::path PatcherApp::_game_folder_from_field() const { return game_folder_from_text(to_path(install_dir->text())); }

void PatcherApp::launch_game() {
  // The game's files aren't touched by the patcher's update, but its program is being
  // replaced and may close any moment: nothing starts from it meanwhile.
  if (_patcher_updating) return;
  // The game gets the disk and the line to itself.
  _stop_preload();
  const fs::path folder = _game_folder_from_field();
  const fs::path exe = folder / GAME_EXE_REL;
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) {
    QMessageBox::critical(this, QStringLiteral("Game not found"),
                          QStringLiteral("Could not find %1 in %2.\n\nPatch first?")
                              .arg(QString::fromUtf8(GAME_EXE_REL), to_qstring(folder)));
    return;
  }
  // Absolute paths: the child changes into the folder before it starts the program, so a
  // relative program path would be looked up from the wrong place.
  const fs::path abs_folder = fs::absolute(folder, ec);
  const fs::path abs_exe = ec ? exe : abs_folder / GAME_EXE_REL;
  QProcess process;
  process.setProgram(to_qstring(abs_exe));
  process.setArguments({});
  process.setWorkingDirectory(to_qstring(ec ? folder : abs_folder));
  if (!process.startDetached()) {
    const QString why = process.errorString();
    QMessageBox::critical(this, QStringLiteral("Launch failed"),
                          why.isEmpty() ? QStringLiteral("The game could not be started.") : why);
  }
}

void PatcherApp::_load_bg() {
  try {
    const fs::path file = options_.background_file.empty() ? resource_path("gf_bg.png") : options_.background_file;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    QImageReader reader(to_qstring(file));
    reader.setAutoTransform(false);
    const QImage picture = reader.read();
    if (picture.isNull()) throw std::runtime_error(reader.errorString().toStdString());
    _bg_source = to_rgb888(picture);
  } catch (const std::exception& e) {
    _bg_source = QImage();
    diagnostic(std::string("bg load failed: ") + e.what());
    return;
  }
  _prepare_bg(bg_canvas->devicePixelRatioF());
  connect(bg_canvas, &Canvas::device_ratio_changed, this, [this](qreal ratio) { _prepare_bg(ratio); });
}

void PatcherApp::_prepare_bg(qreal ratio) {
  if (_bg_source.isNull()) return;
  try {
    _bg_image_ref = prepare_background(_bg_source, ratio);
  } catch (const std::exception& e) {
    _bg_image_ref = QImage();
    diagnostic(std::string("bg load failed: ") + e.what());
  }
  bg_canvas->set_image(_bg_image_ref);
}

}  // namespace gf
