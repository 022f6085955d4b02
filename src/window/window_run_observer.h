#pragma once
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "engine/run/patch_run.h"

namespace gf {

class PatcherApp;

// The window's side of a run: each report becomes a change on the UI thread, waited for
// (statuses and progress excepted, which are posted). Throws gf::Stopped once the window
// is going away.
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
