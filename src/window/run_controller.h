#pragma once
#include <functional>
#include <stop_token>
#include <thread>

#include "engine/release/release_signature.h"
#include "engine/release/version_label.h"

class QObject;

namespace gf {

// Owns the window's threads: the start-up check, the patcher's update of itself and the
// run's worker (one at a time). Destroying it requests each to stop and joins them; a stopped thread abandons whatever
// it was waiting for (a transfer, a change on the UI thread) and never touches the window
// again. It knows nothing of the window beyond the object whose thread is the UI thread.
class RunController {
 public:
  // `ui` lives on the UI thread and outlives the controller.
  explicit RunController(QObject& ui) : ui_(ui) {}
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Starts the run's worker with `work`, whose stop token is requested when the
  // controller goes. Throws std::system_error when no thread can be started.
  void start_run(std::function<void(std::stop_token)> work);

  // The start-up check: reads the latest version, in a signed build only from a list that
  // passes every check; it never writes the settings (the run does, on the other thread).
  // `finished` runs on the UI thread with the version and whether one was read, unless
  // the controller is stopped first.
  using CheckFinished = std::function<void(const VersionLabel& latest, bool got_version)>;
  void start_check(ManifestSource source, CheckFinished finished);

  // Starts the patcher's update of itself with `work`, once per window. Throws
  // std::system_error when no thread can be started.
  void start_update(std::function<void(std::stop_token)> work);

  // The idle pre-load of the next release: one at a time (a new one stops the last). stop_preload requests its stop
  // and returns once it has ended (its transfers end within a block).
  void start_preload(std::function<void(std::stop_token)> work);
  void stop_preload();

 private:
  QObject& ui_;
  std::jthread run_;
  std::jthread check_;
  std::jthread update_;
  std::jthread preload_;
};

}  // namespace gf
