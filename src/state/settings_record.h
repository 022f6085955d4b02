#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/release/release_record.h"
#include "state/settings.h"

namespace gf {

// The run's record in the settings file: "manifest_serial", the digest of the list taken
// under it, and "installed_version", each
// written back with the file's other keys kept as they are. Every call reads the file
// afresh, so the window and a console patcher on one machine see each other's writes.
// The serial is kept twice, in the settings file and in serial_file() beside it: a
// settings file broken by hand or by another program must not let an older release list
// in again.
class SettingsReleaseRecord final : public ReleaseRecord {
 public:
  // `serial_key`: the settings key, and the name of the file beside it, of the serial kept.
  explicit SettingsReleaseRecord(std::filesystem::path file, std::string serial_key = KEPT_SERIAL_KEY)
      : file_(std::move(file)), serial_key_(std::move(serial_key)) {}

  // The higher of the two.
  std::uint64_t kept_serial() const override;
  // Writes both, serial_file() first; never lowers what either holds.
  void keep_serial(std::uint64_t serial) override;
  // Under "{serial key}_sha256" as {"serial": N, "sha256": HEX}; it counts only while N is
  // the kept serial.
  std::string kept_list_digest() const override;
  void keep_list_digest(std::uint64_t serial, const std::string& digest) override;
  void record_installed_version(const nlohmann::ordered_json& version) override;

 private:
  std::filesystem::path file_;
  std::string serial_key_;
};

inline std::shared_ptr<ReleaseRecord> settings_record(const std::filesystem::path& file) {
  return std::make_shared<SettingsReleaseRecord>(file);
}

// The record of the patcher's own release list: its serial alone, under
// "patcher_manifest_serial" (it installs no game version).
inline std::shared_ptr<ReleaseRecord> patcher_settings_record(const std::filesystem::path& file) {
  return std::make_shared<SettingsReleaseRecord>(file, KEPT_PATCHER_SERIAL_KEY);
}

// The record of the next release's list (pre-loading): its serial alone.
inline std::shared_ptr<ReleaseRecord> next_settings_record(const std::filesystem::path& file) {
  return std::make_shared<SettingsReleaseRecord>(file, KEPT_NEXT_SERIAL_KEY);
}

// The kept serial's second home, beside the settings file `settings`: "manifest_serial"
// (or the record's other serial key), the number in decimal digits and nothing else.
std::filesystem::path serial_file(const std::filesystem::path& settings, const std::string& key = KEPT_SERIAL_KEY);

// The serial a serial file's whole text holds (blanks around it allowed); 0 when it holds
// anything else.
std::uint64_t parse_serial_text(const std::string& text);

}  // namespace gf
