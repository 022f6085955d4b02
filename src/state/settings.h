#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/release/version_label.h"

namespace gf {

using SettingsRecord = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_INSTALL_DIR = "C:\\GlenFallow";

// The record's keys.
inline constexpr const char* INSTALL_DIR_KEY = "install_dir";
inline constexpr const char* INSTALLED_VERSION_KEY = "installed_version";
inline constexpr const char* KEPT_SERIAL_KEY = "manifest_serial";  // the highest accepted
// The same for the patcher's own release list, which counts its serials apart.
inline constexpr const char* KEPT_PATCHER_SERIAL_KEY = "patcher_manifest_serial";
// The highest serial of a next release's list accepted for pre-loading, kept apart from the
// live list's.
inline constexpr const char* KEPT_NEXT_SERIAL_KEY = "next_manifest_serial";
// The player's bandwidth limit in KiB a second; set in the window's Settings or by hand.
inline constexpr const char* DOWNLOAD_LIMIT_KEY = "download_limit_kib";
// false turns pre-loading the next release off; set in the window's Settings or by hand.
inline constexpr const char* PRELOAD_KEY = "preload";

// {APPDATA or home}/GlenFallowPatcher/settings.json, from the current environment.
// "APPDATA" set but empty puts it below the working directory. The window works it out
// once, when it is built.
std::filesystem::path settings_file();

// A settings file holds a handful of short keys; a larger one is unreadable, as a broken one
// is, and never read into memory.
inline constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1024 * 1024;

// Where update_settings keeps an unreadable settings file's bytes: "settings.json.bad".
std::filesystem::path unreadable_settings_file(const std::filesystem::path& file);

// The record in `file`; an empty object when it is missing, unreadable, larger than
// MAX_SETTINGS_BYTES, not JSON (a byte-order mark included) or not an object. Never throws.
SettingsRecord load_settings(const std::filesystem::path& file = settings_file());

// The record a settings file's whole text holds, by the same rules. Never throws.
SettingsRecord parse_settings_text(const std::string& text);

// The exact text written: two-space indent, ASCII only (\u escapes, lowercase hex),
// the platform's line breaks, no newline at the end.
std::string serialize_settings(const SettingsRecord& record);

// Writes the record through a temporary file renamed over `file`. Throws on failure.
void save_settings(const SettingsRecord& record, const std::filesystem::path& file = settings_file());

// Reads the record in `file`, sets `key` to `value` (a new key goes last, the others stay
// as they are) and writes the whole record back. A file that holds no record is copied to
// unreadable_settings_file(file) first (one larger than MAX_SETTINGS_BYTES is moved there),
// and the new record holds `key` alone. Throws when
// a write fails or the file exists but can't be read (it is then left as it is).
void update_settings(const std::filesystem::path& file, const std::string& key,
                     const nlohmann::ordered_json& value);

// The program's own folder when GAME_EXE_REL is a regular file in it.
std::optional<std::filesystem::path> detect_install_dir();

// A data file shipped with the program ("data/" beside the executable).
std::filesystem::path resource_path(const std::string& name);

// The game folder shown at start: the record's "install_dir" when a non-empty string,
// else detect_install_dir(), else DEFAULT_INSTALL_DIR.
std::filesystem::path initial_install_dir(const SettingsRecord& record);

// The record's "installed_version"; none when missing or null.
VersionLabel initial_installed_version(const SettingsRecord& record);

// The record's "manifest_serial" (or another serial `key`): the highest serial of a signed
// release list accepted so far; 0 when none is kept (or the value isn't a whole number).
std::uint64_t kept_serial(const SettingsRecord& record, const char* key = KEPT_SERIAL_KEY);

// The record's "download_limit_kib" in bytes a second: a whole number of KiB (a JSON
// number, or text holding one), 0 when absent, not a whole number or 0 (no limit).
std::uint64_t download_limit(const SettingsRecord& record);

// Whether the window pre-loads the next release while idle: on unless "preload" is false.
bool preload_enabled(const SettingsRecord& record);

// Stores `target` as "install_dir", keeping the other keys. A stored "installed_version"
// still describes this folder until a run records another, and the start-up check needs it
// to light Launch. Throws when the settings file can't be written.
void remember_game_folder(const std::filesystem::path& file, const std::filesystem::path& target);

}  // namespace gf
