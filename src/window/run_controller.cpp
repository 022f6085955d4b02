#include "window/run_controller.h"

#include <chrono>
#include <utility>

#include "engine/release/manifest.h"
#include "window/ui_thread.h"

namespace gf {

RunController::~RunController() {
  run_.request_stop();
  check_.request_stop();
  update_.request_stop();
  preload_.request_stop();
  if (preload_.joinable()) preload_.join();
  if (run_.joinable()) run_.join();
  if (check_.joinable()) check_.join();
  if (update_.joinable()) update_.join();
}

void RunController::start_run(std::function<void(std::stop_token)> work) {
  // The previous worker has handed over its end already; it is done or about to be.
  if (run_.joinable()) run_.join();
  run_ = std::jthread([work = std::move(work)](std::stop_token stop) { work(stop); });
}

void RunController::start_update(std::function<void(std::stop_token)> work) {
  update_ = std::jthread([work = std::move(work)](std::stop_token stop) { work(stop); });
}

void RunController::start_preload(std::function<void(std::stop_token)> work) {
  stop_preload();
  preload_ = std::jthread([work = std::move(work)](std::stop_token stop) { work(stop); });
}

void RunController::stop_preload() {
  preload_.request_stop();
  if (preload_.joinable()) preload_.join();
}

void RunController::start_check(ManifestSource source, CheckFinished finished) {
  check_ = std::jthread([ui = &ui_, source = std::move(source), finished = std::move(finished)](
                            std::stop_token stop) {
    VersionLabel latest;
    bool ok = false;
    try {
      latest = read_game_version(fetch_checked_manifest(source, std::chrono::system_clock::now(), false, stop));
      ok = true;
    } catch (...) {
      // Gives up silently: the version line keeps "checking…".
    }
    if (stop.stop_requested()) return;
    // Without waiting. Should the window go before this runs, the call is dropped.
    post_to_ui(ui, [finished, latest = std::move(latest), ok] { finished(latest, ok); });
  });
}

}  // namespace gf
