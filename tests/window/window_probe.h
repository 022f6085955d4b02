/*
 * Binds references to a PatcherApp's members and forwards calls to some of its methods, so a test
 * reads and changes the window's own state instead of a copy. A probe owns nothing and must not
 * outlive its window.
 */
#pragma once
// The tests' view of a window's private state, under the names the window uses.

#include <memory>

#include "window/patcher_app.h"
#include "window/progress_bar.h"

namespace gf {

struct PatcherAppProbe {
  explicit PatcherAppProbe(PatcherApp& a) : app(a) {}
  // Must stay the first member: the references below are initialised in declaration order and each
  // reads app.
  PatcherApp& app;
  QLineEdit*& install_dir = app.install_dir;
  VersionLabel& installed_version = app.installed_version;
  VersionLabel& latest_version = app.latest_version;
  bool& busy = app.busy;
  Canvas*& bg_canvas = app.bg_canvas;
  QImage& _bg_image_ref = app._bg_image_ref;
  ProgressBar*& progress = app.progress;
  QPushButton*& browse_btn = app.browse_btn;
  QPushButton*& patch_btn = app.patch_btn;
  QPushButton*& launch_btn = app.launch_btn;
  bool& _patcher_updating = app._patcher_updating;
  int& _version_id = app._version_id;
  int& _status_id = app._status_id;
  int& _detail_id = app._detail_id;

  QString _format_version_line() const { return app._format_version_line(); }
  void _refresh_version_line() { app._refresh_version_line(); }
  void _update_launch_state() { app._update_launch_state(); }
  std::filesystem::path _game_folder_from_field() const { return app._game_folder_from_field(); }
  void _kill_running_game() { app._kill_running_game(); }
};

}  // namespace gf

namespace gf::test {

inline PatcherAppProbe probe(PatcherApp& a) { return PatcherAppProbe(a); }
// Dereferences at once, so the pointer must not be null.
inline PatcherAppProbe probe(PatcherApp* a) { return PatcherAppProbe(*a); }
// Drops const, so writing through the probe is defined only if the window object itself was not
// created const.
inline PatcherAppProbe probe(const PatcherApp& a) { return PatcherAppProbe(const_cast<PatcherApp&>(a)); }
inline PatcherAppProbe probe(const std::unique_ptr<PatcherApp>& a) { return PatcherAppProbe(*a); }

}  // namespace gf::test
