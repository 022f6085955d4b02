#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/release/release_record.h"

namespace gf {

// The run's record in the settings file: "manifest_serial" and "installed_version", each
// written back with the file's other keys kept as they are. Every call reads the file
// afresh, so the window and a console patcher on one machine see each other's writes.
// The serial is kept twice, in the settings file and in serial_file() beside it: a
// settings file broken by hand or by another program must not let an older release list
// in again.
class SettingsReleaseRecord final : public ReleaseRecord {
 public:
  explicit SettingsReleaseRecord(std::filesystem::path file) : file_(std::move(file)) {}

  // The higher of the two.
  std::uint64_t kept_serial() const override;
  // Writes both, serial_file() first; never lowers what either holds.
  void keep_serial(std::uint64_t serial) override;
  void record_installed_version(const nlohmann::ordered_json& version) override;

 private:
  std::filesystem::path file_;
};

inline std::shared_ptr<ReleaseRecord> settings_record(const std::filesystem::path& file) {
  return std::make_shared<SettingsReleaseRecord>(file);
}

// The kept serial's second home, beside the settings file `settings`: "manifest_serial",
// the number in decimal digits and nothing else.
std::filesystem::path serial_file(const std::filesystem::path& settings);

// The serial a serial file's whole text holds (blanks around it allowed); 0 when it holds
// anything else.
std::uint64_t parse_serial_text(const std::string& text);

}  // namespace gf
