#pragma once
// Building a release: the client folder listed, judged by the path rules, and read once,
// giving the manifest the patcher reads. The build command prints or writes it; publish
// also copies the bytes it read into the folder it publishes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_files.h"

namespace gf::tool {

// How far ahead of the clock a serial may be. Serials count up, by default the seconds
// since 1970; one far beyond the clock (a typo, or 2^64-1) would leave later releases no
// room, since patchers refuse any list below the highest serial they have seen.
inline constexpr std::chrono::seconds MAX_SERIAL_AHEAD = std::chrono::days(5 * 365);

// Paths a build refuses, one line each; the command exits 1 after listing them.
struct Refused : std::runtime_error {
  explicit Refused(std::vector<std::string> why)
      : std::runtime_error("refusing " + std::to_string(why.size()) + " path(s)"), lines(std::move(why)) {}
  std::vector<std::string> lines;
};

struct BuildSettings {
  std::filesystem::path client;
  std::string game_version;
  // Set: the patcher's own release list instead of the game's, listing the files of the
  // patcher's installation with this "patcherVersion" and no chunk indexes. Its paths may
  // be the patcher's files and the player's locations, never the update folder.
  std::optional<std::string> patcher_version;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> serial;  // none: the seconds since 1970
  std::uint64_t expires_in_days = 90;
  bool allow_protected = false;
  // The manifest this release replaces, when there is one: its serial must not go down.
  std::optional<std::filesystem::path> replaces;
  bool allow_lower_serial = false;
  // Files the tool itself writes into the client folder, never listed (the output and
  // its signature), and name prefixes of its temporary files there.
  std::vector<std::filesystem::path> outputs;
  // When set, each file is copied there (created new, never through a link) from the very
  // bytes its size and digest come from.
  std::optional<std::filesystem::path> copy_to;
  // Called between the listing and the reading; tests change the folder there.
  std::function<void()> after_listing;
  bool show_progress = false;  // a progress line on standard error
  // Where the chunk indexes of the big files go (the manifest's folder); none: no indexes.
  std::optional<std::filesystem::path> index_dir;
  std::uint64_t index_min = 0;  // files from this size on get one
  std::optional<std::string> live_at;  // "liveAt" of a next release, UTC ISO 8601
  // A next release's list: marked as one ("role": "next", under the signature), so patchers
  // never take it for the live list, and its serial above `serial_above` (the live list's)
  // when derived; a --serial at or below it is refused.
  bool next_release = false;
  std::optional<std::uint64_t> serial_above;
};

struct BuiltRelease {
  std::string manifest;  // the text, ending in a newline
  std::uint64_t serial = 0;
  std::size_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

// Throws Refused for paths the patcher can't deliver, links and other non-regular files;
// std::runtime_error for a file that changed while it was read, an unreadable folder, a
// serial below the one of `replaces` or too far ahead of the clock, and for a `replaces` that
// is a list of the other kind (the game's list overwritten by the patcher's, or back).
BuiltRelease build_release(const BuildSettings& settings);

}  // namespace gf::tool
