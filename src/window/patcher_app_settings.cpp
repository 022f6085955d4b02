// The player's settings, from the window's Settings… button.

#include <QMessageBox>

#include "state/settings.h"
#include "window/patcher_app.h"
#include "window/settings_dialog.h"

namespace gf {

void PatcherApp::open_settings() {
  SettingsDialog dialog(settings_file_, !busy && !_patcher_updating, this);
  if (_open_folder) dialog.set_folder_opener(_open_folder);
  if (dialog.exec() != QDialog::Accepted) return;
  QString error;
  if (!dialog.save(error)) {
    QMessageBox::warning(this, QStringLiteral("Settings"), QStringLiteral("Could not save the settings.\n\n") + error);
    return;
  }
  // A new limit counts from the next run; pre-loading stops or may start at once.
  if (dialog.preload_changed()) {
    if (preload_enabled(load_settings(settings_file_)))
      _start_preload();
    else
      _stop_preload();
  }
  if (dialog.verify_requested()) verify_files();
}

}  // namespace gf
