/*
 * Fills a dialog from the settings file and writes back only what differs from what its fields
 * first showed. The constructor loads the record, sets the widgets and keeps their starting state;
 * save() later compares the widgets with that state. OK and Verify both merely accept the dialog,
 * so nothing reaches the file until save() is called. Verify also sets a flag that tells the two
 * apart.
 */
#include "window/settings_dialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <exception>

#include "state/settings.h"
#include "state/support_log.h"
#include "window/accessibility.h"
#include "window/qt_paths.h"

namespace gf {

namespace fs = std::filesystem;

// Rounds to the nearest whole KiB: 0.1 gives 102 (from 102.4), 2.0 gives 2048.
std::uint64_t SettingsDialog::kib_of_mb(double mb_per_second) {
  return static_cast<std::uint64_t>(std::llround(mb_per_second * 1024.0));
}

// Rounds to one decimal, as the field shows it, so the way back can differ: 1500 KiB shows as 1.5,
// which kib_of_mb turns into 1536.
double SettingsDialog::mb_of_kib(std::uint64_t kib) { return std::round(static_cast<double>(kib) / 1024.0 * 10) / 10; }

SettingsDialog::SettingsDialog(fs::path settings_file, bool can_verify, QWidget* parent)
    : QDialog(parent), settings_(std::move(settings_file)) {
  setObjectName(QStringLiteral("settings_dialog"));
  setWindowTitle(QStringLiteral("Settings"));
  const SettingsRecord record = load_settings(settings_);
  // Integer division: a limit below 1024 becomes 0 and shows as no limit.
  const std::uint64_t kib = download_limit(record) / 1024;

  limit_on_ = new QCheckBox(QStringLiteral("&Limit the download speed to"), this);
  limit_on_->setObjectName(QStringLiteral("limit_on"));
  limit_ = new QDoubleSpinBox(this);
  limit_->setObjectName(QStringLiteral("download_limit"));
  limit_->setDecimals(1);
  limit_->setRange(0.1, 100000.0);
  limit_->setSingleStep(0.5);
  limit_->setSuffix(QStringLiteral(" MB/s"));
  // A small limit such as 40 KiB rounds to 0.0, so it is raised to the field's minimum of 0.1.
  // With no limit set, 2.0 is only a suggestion in the disabled field.
  limit_->setValue(kib > 0 ? std::max(0.1, mb_of_kib(kib)) : 2.0);
  limit_on_->setChecked(kib > 0);
  limit_->setEnabled(kib > 0);
  connect(limit_on_, &QCheckBox::toggled, limit_, &QWidget::setEnabled);
  // Read back from the widgets, after rounding and clamping, so that an untouched field compares
  // equal in save(). Comparing with the file's own value would take 1500 KiB, shown as 1.5, for a
  // change.
  initial_limit_on_ = limit_on_->isChecked();
  initial_limit_ = limit_->value();

  preload_ = new QCheckBox(QStringLiteral("&Pre-load the next release while the patcher is idle"), this);
  preload_->setObjectName(QStringLiteral("preload"));
  preload_->setChecked(preload_enabled(record));
  initial_preload_ = preload_->isChecked();

  auto* verify_note = new QLabel(
      QStringLiteral("Reads every game file, not only those changed since they were last checked, and "
                     "repairs what differs."),
      this);
  verify_note->setWordWrap(true);
  verify_ = new QPushButton(QStringLiteral("&Verify files"), this);
  verify_->setObjectName(QStringLiteral("verify_btn"));
  verify_->setEnabled(can_verify);
  connect(verify_, &QPushButton::clicked, this, [this] {
    // Set before accept(), which ends the dialog, so whoever handles its end already sees the
    // request.
    verify_requested_ = true;
    accept();
  });

  open_log_ = new QPushButton(QStringLiteral("Open the &log folder"), this);
  open_log_->setObjectName(QStringLiteral("open_log_btn"));
  open_folder_ = [](const fs::path& folder) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(to_qstring(folder)));
  };
  connect(open_log_, &QPushButton::clicked, this, [this] {
    const fs::path folder = support_log_file(settings_).parent_path();
    // The error code keeps a failed creation from throwing out of the slot; the opener's result
    // alone decides whether the warning appears.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!open_folder_(folder))
      QMessageBox::warning(this, QStringLiteral("Settings"),
                           QStringLiteral("Could not open %1.").arg(to_qstring(folder)));
  });

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("settings_buttons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* grid = new QGridLayout;
  grid->addWidget(limit_on_, 0, 0);
  grid->addWidget(limit_, 0, 1);
  grid->addWidget(preload_, 1, 0, 1, 2);
  grid->addWidget(verify_note, 2, 0);
  grid->addWidget(verify_, 2, 1);
  grid->addWidget(open_log_, 3, 1);
  // The first column takes the spare width, which gives the wrapped note its room.
  grid->setColumnStretch(0, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);

  describe(limit_on_, QStringLiteral("Limit the download speed"),
           QStringLiteral("When on, downloads use at most the speed beside it"));
  describe(limit_, QStringLiteral("Download speed limit"), QStringLiteral("Megabytes a second"));
  describe(preload_, QStringLiteral("Pre-load the next release"),
           QStringLiteral("Downloads the next release ahead of its day while the patcher is idle"));
  describe(verify_, QStringLiteral("Verify files"), verify_note->text());
  describe(open_log_, QStringLiteral("Open the log folder"),
           QStringLiteral("Shows the folder of the support log, to send it to support"));
  // Each call places its second widget right after its first, so the calls must run in chain
  // order.
  setTabOrder(limit_on_, limit_);
  setTabOrder(limit_, preload_);
  setTabOrder(preload_, verify_);
  setTabOrder(verify_, open_log_);
  setTabOrder(open_log_, buttons);
  limit_on_->setFocus();
}

bool SettingsDialog::save(QString& error) {
  try {
    // The number counts only while the box is ticked: ticking, typing 5.0 and unticking again
    // writes nothing. Unticking a limit that was on writes 0.
    const bool limit_changed =
        limit_on_->isChecked() != initial_limit_on_ || (limit_on_->isChecked() && limit_->value() != initial_limit_);
    if (limit_changed)
      update_settings(settings_, DOWNLOAD_LIMIT_KEY, limit_on_->isChecked() ? kib_of_mb(limit_->value()) : 0);
    if (preload_->isChecked() != initial_preload_) {
      update_settings(settings_, PRELOAD_KEY, preload_->isChecked());
      // Reached only once the write has succeeded. If it throws, the flag stays false, though a
      // limit written just before remains in the file.
      preload_changed_ = true;
    }
    return true;
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
    return false;
  }
}

}  // namespace gf
