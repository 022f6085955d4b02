// gfmanifest build: lists a client folder as the manifest the patcher reads: the game's
// list, or with --patcher-version the patcher's own.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "command_support.h"
#include "engine/base/format.h"
#include "engine/base/utf8_path.h"
#include "engine/files/chunk_index.h"
#include "path_checks.h"
#include "release_build.h"
#include "safe_output.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

constexpr std::uint64_t MAX_DAYS = 36500;

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// A whole number from 1 to `max`.
std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max)
    throw UsageError(option + " must be a whole number from 1 to " + std::to_string(max) + ", got \"" + text + "\"");
  return v;
}

}  // namespace

BuildSettings build_settings(const Args& a) {
  if (a.game_version && a.patcher_version)
    throw UsageError("--game-version and --patcher-version exclude each other: a list is either the game's or the patcher's");
  if (!a.game_version && !a.patcher_version)
    throw UsageError("needs --game-version (the game's list) or --patcher-version (the patcher's own list)");
  if (a.game_version && a.game_version->empty()) throw UsageError("--game-version must not be empty");
  if (a.patcher_version && a.patcher_version->empty()) throw UsageError("--patcher-version must not be empty");
  if (a.base_url && !a.base_url->empty() && !a.base_url->ends_with("/"))
    throw UsageError("--base-url must end with \"/\" (or be empty)");
  if (a.base_url && url_problem(*a.base_url)) throw UsageError("--base-url " + *url_problem(*a.base_url));
  BuildSettings s;
  s.client = gf::path_from_utf8(a.positional.at(0));
  if (a.game_version) s.game_version = *a.game_version;
  s.patcher_version = a.patcher_version;
  s.base_url = a.base_url;
  if (a.serial) s.serial = whole_number("--serial", *a.serial, UINT64_MAX);
  if (a.expires_in) s.expires_in_days = whole_number("--expires-in", *a.expires_in, MAX_DAYS);
  s.allow_protected = a.allow_protected;
  s.allow_lower_serial = a.allow_lower_serial;
  s.show_progress = stderr_is_terminal();
  if (a.live_at) {
    if (!a.next) throw UsageError("--live-at goes with --next");
    if (!gf::parse_utc_time(*a.live_at)) throw UsageError("--live-at takes a UTC time as 2027-01-31T12:00:00Z");
    s.live_at = a.live_at;
  }
  s.index_min = a.index_min ? whole_number("--chunk-index-min", *a.index_min, UINT64_MAX) : gf::DEFAULT_INDEX_THRESHOLD;
  return s;
}

int run_build(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "build");
  if (a.positional.size() != 1) throw UsageError("build needs exactly one CLIENT_DIR");
  BuildSettings s = build_settings(a);
  if (a.output) {
    const fs::path out = gf::path_from_utf8(*a.output);
    s.outputs = {out, signature_file(out)};
    s.replaces = out;
    // The chunk indexes go beside the manifest; without -o there is no folder for them.
    std::error_code ec;
    if (!a.no_index && !s.patcher_version) s.index_dir = fs::absolute(out, ec).parent_path();
  }
  const BuiltRelease release = build_release(s);

  if (a.output) {
    // A fresh temporary file renamed over the destination: an interrupted run never leaves
    // a half-written manifest where the server serves it.
    write_output_file(gf::path_from_utf8(*a.output), release.manifest);
  } else {
#ifdef _WIN32
    // The same bytes as with -o: a text-mode stdout would put a CR before every line end.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::cout << release.manifest << std::flush;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
  }
  std::cerr << release.file_count << " files, " << gf::mb_text(release.total_bytes) << " MB\n";
  return 0;
}

}  // namespace gf::tool
