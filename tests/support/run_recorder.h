#pragma once
// A RunObserver that writes down everything a run reports, for tests of the engine's run
// and of anything built on it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/run/patch_run.h"
#include "engine/release/version_label.h"

namespace gf::test {

struct RecordedFailure {
  RunFailure failure;
  std::pair<std::string, std::string> status_behind;  // the status pair shown when it came
};

class RunRecorder : public RunObserver {
 public:
  explicit RunRecorder(VersionLabel installed = {}) : installed(std::move(installed)) {}

  std::vector<std::pair<std::string, std::string>> statuses;
  std::vector<RecordedFailure> failures;
  std::vector<std::uint64_t> progress_values;  // since the last range
  std::uint64_t progress_maximum = 0;
  VersionLabel installed;
  VersionLabel latest;
  int versions_recorded = 0;
  bool launch_on = false;  // Launch as the window would show it after the run
  // How the check went: whether a record of what was verified was used, files taken from
  // it, files read.
  bool record_used = false;
  std::uint64_t trusted = 0;
  std::uint64_t hashed = 0;

  void status(const std::string& text, const std::string& detail) override { statuses.emplace_back(text, detail); }
  void progress_range(std::uint64_t maximum) override {
    progress_maximum = maximum;
    progress_values.clear();
  }
  void progress(std::uint64_t value) override { progress_values.push_back(value); }
  void latest_version(const VersionLabel& version) override { latest = version; }
  void installed_version(const VersionLabel& version) override { installed = version; }
  void version_recorded() override { ++versions_recorded; }
  void up_to_date() override {
    launch_on = label_present(installed) && label_present(latest) && labels_equal(installed, latest);
  }
  void completed() override { launch_on = true; }
  void checked(bool used, std::uint64_t from_record, std::uint64_t read) override {
    record_used = used;
    trusted = from_record;
    hashed = read;
  }
  void failed(const RunFailure& failure) override {
    failures.push_back({failure, statuses.empty() ? std::pair<std::string, std::string>{} : statuses.back()});
  }
};

}  // namespace gf::test
