#pragma once
#include <string>
#include <thread>

#include "engine/patch_run.h"

namespace gf {

class PatcherApp;

// Owns the window's threads: the start-up check and the run's worker (one at a time).
// Destroying it requests both to stop and joins them; a stopped thread abandons whatever
// it was waiting for (a transfer, a change on the UI thread) and never touches the window
// again.
class RunController {
 public:
  explicit RunController(PatcherApp& app) : app_(app) {}
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Starts the run's worker. Throws std::system_error when no thread can be started.
  void start_run(RunRequest request);
  // The start-up check: reads the latest version, in a signed build only from a list that
  // passes every check; it never writes the settings (the run does, on the other thread).
  void start_check(ManifestSource source);

 private:
  PatcherApp& app_;
  std::jthread run_;
  std::jthread check_;
};

// The window's side of a run: each report becomes a change on the UI thread, waited for
// (progress excepted, which is merged). Throws gf::Stopped once the window is going away.
class WindowRunObserver final : public RunObserver {
 public:
  WindowRunObserver(PatcherApp& app, std::stop_token stop) : app_(app), stop_(std::move(stop)) {}

  void status(const std::string& text, const std::string& detail) override;
  void progress_range(std::uint64_t maximum) override;
  void progress(std::uint64_t value) override;
  void latest_version(const VersionLabel& version) override;
  void installed_version(const VersionLabel& version) override;
  void version_recorded() override;
  void up_to_date() override;
  void completed() override;
  void failed(const RunFailure& failure) override;

 private:
  template <typename Fn>
  void on_ui(Fn fn);

  PatcherApp& app_;
  std::stop_token stop_;
};

}  // namespace gf
