#include "state/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/base/constants.h"
#include "engine/base/file_io.h"
#include "engine/base/json_limits.h"
#include "engine/base/utf8_path.h"
#include "state/program_dir.h"
#include "state/settings_lock.h"

namespace gf {

namespace fs = std::filesystem;

std::filesystem::path settings_file() {
  const fs::path tail = fs::path("GlenFallowPatcher") / "settings.json";
#ifdef _WIN32
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata) return *appdata ? fs::path(appdata) / tail : tail;
#else
  const char* appdata = std::getenv("APPDATA");
  if (appdata) return *appdata ? fs::path(appdata) / tail : tail;
#endif
  return home_dir() / tail;
}

namespace {

// The record a settings text holds; none when the text isn't one.
std::optional<SettingsRecord> parse_record(const std::string& text) {
  try {
    // nlohmann would skip a byte-order mark; the file format has none, so such a file is foreign.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (json_beyond_limits(text, MAX_JSON_DEPTH)) return std::nullopt;
    SettingsRecord record = SettingsRecord::parse(text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

// A settings file as read: its whole text, or only that it is larger than any record.
struct SettingsText {
  std::string text;
  bool too_large = false;
};

// `file` as read; none when it isn't a regular file. Throws when it is one but can't be
// read. A file above MAX_SETTINGS_BYTES is never read into memory.
std::optional<SettingsText> read_settings_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto fail = [&](int error) {
    return std::runtime_error("Could not read " + path_to_utf8(file) + ": " +
                              std::error_code(error ? error : EIO, std::generic_category()).message());
  };
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw fail(ec.value());
  if (size > MAX_SETTINGS_BYTES) return SettingsText{{}, true};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fail(errno);
  // Read to its end, however long it has grown since its size was read, but never past
  // one byte more than the cap; a record is a few hundred bytes, so no cap-sized buffer.
  SettingsText out;
  out.text.reserve(static_cast<std::size_t>(size) + 1);
  char block[16 * 1024];
  while (out.text.size() <= MAX_SETTINGS_BYTES) {
    const std::size_t room = static_cast<std::size_t>(MAX_SETTINGS_BYTES) + 1 - out.text.size();
    in.read(block, static_cast<std::streamsize>(std::min(sizeof block, room)));
    if (in.bad()) throw fail(errno);
    out.text.append(block, static_cast<std::size_t>(in.gcount()));
    if (in.eof() || in.gcount() == 0) break;
  }
  if (out.text.size() > MAX_SETTINGS_BYTES) return SettingsText{{}, true};
  return out;
}

}  // namespace

std::filesystem::path unreadable_settings_file(const std::filesystem::path& file) {
  fs::path kept = file;
  kept += ".bad";
  return kept;
}

SettingsRecord load_settings(const std::filesystem::path& file) {
  try {
    const std::optional<SettingsText> read = read_settings_text(file);
    return read && !read->too_large ? parse_settings_text(read->text) : SettingsRecord::object();
  } catch (...) {
    return SettingsRecord::object();
  }
}

SettingsRecord parse_settings_text(const std::string& text) {
  return parse_record(text).value_or(SettingsRecord::object());
}

std::string serialize_settings(const SettingsRecord& record) {
  std::string text;
  try {
    text = record.dump(2, ' ', true);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("Could not write the settings: ") + e.what());
  }
#ifdef _WIN32
  // With ASCII escapes no string holds a raw line break, so every '\n' is a line end.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  text = std::move(crlf);
#endif
  return text;
}

// Written beside the file and renamed over it: dying mid-write never loses the record.
void save_settings(const SettingsRecord& record, const std::filesystem::path& file) {
  const std::string text = serialize_settings(record);
  const fs::path parent = file.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      throw std::runtime_error("Could not create " + path_to_utf8(parent) + ": " + ec.message());
  }
  replace_file_contents(file, text);
}

void update_settings(const std::filesystem::path& file, const std::string& key,
                     const nlohmann::ordered_json& value) {
  // Threads and programs write keys of their own (the run its version, the patcher's
  // update its serial): one read-modify-write at a time, or one would undo the other's.
  const SettingsWriteLock lock(file);
  // A file that can't be read isn't replaced: the new record would lose what it holds.
  const std::optional<SettingsText> read = read_settings_text(file);
  std::optional<SettingsRecord> record = read && !read->too_large ? parse_record(read->text) : std::nullopt;
  if (!record) {
    // A file that isn't a record (edited by hand, saved with a byte-order mark) still
    // holds the player's folder and version: its bytes are kept aside before the new
    // record takes its place. An empty one holds nothing, and an older copy may. One too
    // large to read is moved aside whole, never read.
    if (read && read->too_large) {
      std::error_code ec;
      fs::rename(file, unreadable_settings_file(file), ec);
      if (ec) throw std::runtime_error("Could not move " + path_to_utf8(file) + " aside: " + ec.message());
    } else if (read && !read->text.empty()) {
      replace_file_contents(unreadable_settings_file(file), read->text);
    }
    record = SettingsRecord::object();
  }
  (*record)[key] = value;
  save_settings(*record, file);
}

std::optional<std::filesystem::path> detect_install_dir() {
  try {
    const auto dir = program_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(*dir / GAME_EXE_REL, ec)) return dir;
  } catch (...) {
  }
  return std::nullopt;
}

std::filesystem::path resource_path(const std::string& name) {
  const fs::path base = program_dir().value_or(fs::path());
  return base / "data" / path_from_utf8(name);
}

std::filesystem::path initial_install_dir(const SettingsRecord& record) {
  if (record.is_object()) {
    const auto it = record.find(INSTALL_DIR_KEY);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return path_from_utf8(it->get_ref<const std::string&>());
  }
  if (auto detected = detect_install_dir()) return *detected;
  return fs::path(DEFAULT_INSTALL_DIR);
}

VersionLabel initial_installed_version(const SettingsRecord& record) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(INSTALLED_VERSION_KEY);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::uint64_t kept_serial(const SettingsRecord& record, const char* key) {
  if (!record.is_object()) return 0;
  const auto it = record.find(key);
  return it != record.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool preload_enabled(const SettingsRecord& record) {
  if (!record.is_object()) return true;
  const auto it = record.find(PRELOAD_KEY);
  return it == record.end() || !it->is_boolean() || it->get<bool>();
}

std::uint64_t download_limit(const SettingsRecord& record) {
  if (!record.is_object()) return 0;
  const auto it = record.find(DOWNLOAD_LIMIT_KEY);
  if (it == record.end()) return 0;
  std::uint64_t kib = 0;
  if (it->is_number_unsigned()) {
    kib = it->get<std::uint64_t>();
  } else if (it->is_number_float()) {
    // 512.0 as some editors write it; a fraction of a KiB is rounded down.
    const double d = it->get<double>();
    if (!(d >= 1 && d < 1e15)) return 0;
    kib = static_cast<std::uint64_t>(d);
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    kib = std::stoull(text);
  }
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return 0;
  return kib * 1024;
}

void remember_game_folder(const std::filesystem::path& file, const std::filesystem::path& target) {
  update_settings(file, INSTALL_DIR_KEY, path_to_utf8(target));
}

}  // namespace gf
