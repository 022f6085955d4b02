#pragma once
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "engine/base/transfer_rate.h"
#include "engine/run/patch_run.h"

namespace gf {

class PatcherApp;
class SupportLog;

// The window's side of a run: each report becomes a change on the UI thread, waited for
// (statuses and progress excepted, which are posted). Throws gf::Stopped once the window
// is going away. Every report also goes to the run's support log, when it has one, and
// the progress bar's tooltip tells the speed and the time left.
class WindowRunObserver final : public RunObserver {
 public:
  WindowRunObserver(PatcherApp& app, std::stop_token stop, SupportLog* log = nullptr,
                    std::shared_ptr<ReleaseRecord> record = {})
      : app_(app), stop_(std::move(stop)), log_(log), record_(std::move(record)) {}

  void status(const std::string& text, const std::string& detail) override;
  void progress_range(std::uint64_t maximum) override;
  void progress(std::uint64_t value) override;
  void latest_version(const VersionLabel& version) override;
  void installed_version(const VersionLabel& version) override;
  void version_recorded() override;
  void up_to_date() override;
  void completed() override;
  void fetched(std::uint64_t bytes, std::uint64_t of) override;
  void connection_used(const std::string& origin, const std::string& protocol) override;
  void failed(const RunFailure& failure) override;
  void checking(std::uint64_t done, std::uint64_t total) override;
  void checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed) override;
  // The run is a Verify files: for the support log.
  void set_verify_all(bool on) { verify_all_ = on; }

 private:
  template <typename Fn>
  void on_ui(Fn fn);

  PatcherApp& app_;
  std::stop_token stop_;
  SupportLog* log_;
  std::shared_ptr<ReleaseRecord> record_;  // tells the accepted list's serial
  TransferRate rate_;
  std::string shown_rate_;
  TransferRate::Clock::time_point next_rate_{};
  bool verify_all_ = false;
  bool check_logged_ = false;
};

}  // namespace gf
