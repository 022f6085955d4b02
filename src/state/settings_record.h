#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/release/release_record.h"

namespace gf {

// The run's record in the settings file: "manifest_serial" and "installed_version", each
// written back with the file's other keys kept as they are. Every call reads the file
// afresh, so the window and a console patcher on one machine see each other's writes.
class SettingsReleaseRecord final : public ReleaseRecord {
 public:
  explicit SettingsReleaseRecord(std::filesystem::path file) : file_(std::move(file)) {}

  std::uint64_t kept_serial() const override;
  void keep_serial(std::uint64_t serial) override;
  void record_installed_version(const nlohmann::ordered_json& version) override;

 private:
  std::filesystem::path file_;
};

inline std::shared_ptr<ReleaseRecord> settings_record(const std::filesystem::path& file) {
  return std::make_shared<SettingsReleaseRecord>(file);
}

}  // namespace gf
