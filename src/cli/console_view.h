#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/visible_text.h"
#include "engine/base/transfer_rate.h"
#include "engine/run/patch_run.h"
#include "state/support_log.h"

namespace gf {

// The run on a console: each status as a line on `out` (its detail indented below it), a
// redrawn progress bar when `out` is a terminal, failures on `err`. Asks nothing. Every
// text goes through visible_text: only the view's own layout breaks lines.
class ConsoleView final : public RunObserver {
 public:
  ConsoleView(std::FILE* out, std::FILE* err, bool terminal) : out_(out), err_(err), terminal_(terminal) {}

  void status(const std::string& text, const std::string& detail) override;
  void progress_range(std::uint64_t maximum) override;
  void progress(std::uint64_t value) override;
  void latest_version(const VersionLabel& version) override;
  void installed_version(const VersionLabel&) override {}
  void version_recorded() override {}
  void up_to_date() override {}
  void completed() override {}
  void fetched(std::uint64_t bytes, std::uint64_t of) override;
  void connection_used(const std::string& origin, const std::string& protocol) override;
  void failed(const RunFailure& failure) override;
  void checking(std::uint64_t done, std::uint64_t total) override;
  void checked(bool record_used, std::uint64_t trusted, std::uint64_t hashed) override;
  void set_verify_all(bool on) { verify_all_ = on; }

  // Every report also goes to `log` from now on (none: no log). `serial` tells the
  // accepted release list's serial once the run has read it.
  void set_log(SupportLog* log, std::function<std::uint64_t()> serial = {}) {
    log_ = log;
    serial_ = std::move(serial);
  }

  // A failure outside the run (bad folder, settings): the same form as a run's.
  void error(const std::string& title, const std::string& message);

 private:
  void end_bar();
  void write_error(const std::string& title, const std::string& shown_message);

  std::FILE* out_;
  std::FILE* err_;
  bool terminal_;
  std::uint64_t maximum_ = 1;
  int shown_permille_ = -1;  // what the bar shows now; -1: no bar on screen
  std::string shown_rate_;   // the speed and time left beside it
  std::size_t shown_width_ = 0;
  TransferRate rate_;
  SupportLog* log_ = nullptr;
  std::function<std::uint64_t()> serial_;
  bool verify_all_ = false;
  bool check_shown_ = false;
};

}  // namespace gf
