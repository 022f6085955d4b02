// The window for keyboards and screen readers.

#include <QLineEdit>
#include <QPushButton>

#include "window/accessibility.h"
#include "window/canvas.h"
#include "window/patcher_app.h"
#include "window/progress_bar.h"

namespace gf {

void PatcherApp::_make_accessible() {
  describe(install_dir, QStringLiteral("Game folder"),
           QStringLiteral("The folder where gh.exe is located"));
  describe(browse_btn, QStringLiteral("Browse"), QStringLiteral("Choose the game folder"));
  describe(progress, QStringLiteral("Patch progress"), QStringLiteral("How much of the patch is downloaded"));
  describe(patch_btn, QStringLiteral("Check & Patch"),
           QStringLiteral("Check the game files and download those that differ from the latest release"));
  describe(launch_btn, QStringLiteral("Launch"), QStringLiteral("Start the game"));
  describe(settings_btn, QStringLiteral("Settings"),
           QStringLiteral("Download speed limit, pre-loading, Verify files and the support log"));

  bg_canvas->setAccessibleName(QStringLiteral("GlenFallow Patcher"));
  bg_canvas->set_item_accessible(_version_id, QStringLiteral("Versions"),
                                 QStringLiteral("The installed and the latest client version"));
  bg_canvas->set_item_accessible(_status_id, QStringLiteral("Status"), QStringLiteral("What the patcher is doing"));
  bg_canvas->set_item_accessible(_detail_id, QStringLiteral("Details"), QStringLiteral("More about the status"));

  // Left to right, top to bottom, as the eye reads the window.
  setTabOrder(install_dir, browse_btn);
  setTabOrder(browse_btn, patch_btn);
  setTabOrder(patch_btn, settings_btn);
  setTabOrder(settings_btn, launch_btn);
  progress->setFocusPolicy(Qt::NoFocus);
  // Space presses a focused button anyway; Enter does only for "auto default" buttons,
  // which Qt makes only of those in dialogs.
  for (QPushButton* b : {browse_btn, patch_btn, settings_btn, launch_btn}) {
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(true);
  }
  install_dir->setFocus();
}

}  // namespace gf
