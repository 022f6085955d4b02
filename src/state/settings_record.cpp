#include "state/settings_record.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

#include "engine/base/file_io.h"
#include "engine/base/text.h"
#include "state/settings.h"
#include "state/settings_lock.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

std::uint64_t read_serial_file(const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return 0;
    std::ifstream in(file, std::ios::binary);
    // A serial is 20 digits at most: a longer file holds none.
    char text[32];
    in.read(text, sizeof text);
    const auto size = static_cast<std::size_t>(in.gcount());
    if (in.bad() || size == sizeof text) return 0;
    return parse_serial_text(std::string(text, size));
  } catch (...) {
    return 0;
  }
}

}  // namespace

fs::path serial_file(const fs::path& settings, const std::string& key) { return settings.parent_path() / key; }

std::uint64_t parse_serial_text(const std::string& text) {
  const std::string_view digits = trim(text);  // a line end added by an editor is fine
  std::uint64_t serial = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, serial);
  return error == std::errc() && stop == end ? serial : 0;
}

std::uint64_t SettingsReleaseRecord::kept_serial() const {
  return std::max(gf::kept_serial(load_settings(file_), serial_key_.c_str()),
                  read_serial_file(serial_file(file_, serial_key_)));
}

void SettingsReleaseRecord::keep_serial(std::uint64_t serial) {
  // Another patcher on this machine may have kept a higher one since this run read it:
  // read again and written under the lock, so no racing writer lowers it.
  const SettingsWriteLock lock(file_);
  serial = std::max(serial, kept_serial());
  const fs::path parent = file_.parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);  // the write below says why it failed
  replace_file_contents(serial_file(file_, serial_key_), std::to_string(serial));
  update_settings(file_, serial_key_, serial);
}

std::string SettingsReleaseRecord::kept_list_digest() const {
  const SettingsRecord record = load_settings(file_);
  const auto it = record.find(serial_key_ + "_sha256");
  if (it == record.end() || !it->is_object()) return {};
  const auto serial = it->find("serial");
  const auto sha = it->find("sha256");
  if (serial == it->end() || !serial->is_number_unsigned() || sha == it->end() || !sha->is_string()) return {};
  if (serial->get<std::uint64_t>() != kept_serial()) return {};
  return sha->get<std::string>();
}

void SettingsReleaseRecord::keep_list_digest(std::uint64_t serial, const std::string& digest) {
  update_settings(file_, serial_key_ + "_sha256", nlohmann::ordered_json{{"serial", serial}, {"sha256", digest}});
}

void SettingsReleaseRecord::record_installed_version(const nlohmann::ordered_json& version) {
  update_settings(file_, INSTALLED_VERSION_KEY, version);
}

}  // namespace gf
