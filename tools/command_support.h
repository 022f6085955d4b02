#pragma once
// What every gfmanifest command shares: exit statuses, the argument parser and reading
// the files a command is given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace gf::tool {

// 0 is success; these two are the only other statuses the tool exits with.
constexpr int EXIT_MISMATCH = 1;  // refused paths, mismatches, a failed signature check
constexpr int EXIT_USAGE = 2;     // bad arguments, unreadable input, a failed write

// Bad arguments: reported on stderr with a hint, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> game_version, patcher_version, base_url, output, serial, expires_in, key, public_key;
  std::vector<std::string> keys;  // --key, as often as given (publish)
  std::optional<std::string> index_min;  // build: files from this size on get a chunk index
  bool no_index = false;                 // build: no chunk indexes at all
  bool allow_protected = false;
  bool allow_lower_serial = false;
  bool append = false;
  bool next = false;                     // publish: the coming release, in WEBROOT/next/
  std::optional<std::string> live_at;    // publish --next: when it goes live, UTC
};

// The options `command` takes, as "--name value" or "--name=value"; an option it doesn't
// take is a UsageError, and everything after "--" is positional.
Args parse_args(const std::vector<std::string>& argv, const std::string& command);

std::string os_reason(const std::error_code& ec);

// The whole file; a folder or an unreadable file throws std::runtime_error naming it.
std::string read_whole(const std::filesystem::path& file);

// Throws std::runtime_error unless `dir` is a folder.
void require_folder(const std::filesystem::path& dir);

// The patcher's own release list carries "patcherVersion" where the game's carries
// "gameVersion"; its paths follow other rules and it has no chunk indexes.
inline constexpr const char* PATCHER_VERSION_KEY = "patcherVersion";
bool is_patcher_list(const nlohmann::ordered_json& doc);

// Why a patcher list's version is not one patchers can compare with their own (it must be
// non-empty text), or why the list can't be told from a game list; none for a game list.
std::optional<std::string> patcher_version_problem(const nlohmann::ordered_json& doc);

// MANIFEST.sig, the signature file beside MANIFEST.
std::filesystem::path signature_file(const std::filesystem::path& manifest);

}  // namespace gf::tool
