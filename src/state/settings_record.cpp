#include "state/settings_record.h"

#include "state/settings.h"

namespace gf {

std::uint64_t SettingsReleaseRecord::kept_serial() const { return gf::kept_serial(load_settings(file_)); }

void SettingsReleaseRecord::keep_serial(std::uint64_t serial) { update_settings(file_, KEPT_SERIAL_KEY, serial); }

void SettingsReleaseRecord::record_installed_version(const nlohmann::ordered_json& version) {
  update_settings(file_, INSTALLED_VERSION_KEY, version);
}

}  // namespace gf
