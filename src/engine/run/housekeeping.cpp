// Clearing the way before a run: running game processes and leftovers of old releases.

#include "engine/run/housekeeping.h"

#include "engine/base/folder_handle.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine/base/diagnostics.h"
#include "engine/base/os_files.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

// The image names whose processes hold the files a run replaces.
constexpr std::array<const char*, 2> GAME_IMAGES = {GAME_EXE_REL, "Gravenholt.exe"};

// The patcher's executables from when it bore its earlier name.
constexpr std::array<const char*, 2> LEGACY_FILES = {"MirewickPatcher.exe", "Mirewick Patcher.exe"};

constexpr const char* NESTED_FOLDER = "Glenfallow";

// The status of `path`; absence (which the error_code form also reports as an error)
// is not a failure but file_type::not_found.
fs::file_status status_of(const fs::path& path, std::error_code& ec) {
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) ec.clear();
  return st;
}

// A test that must not be skipped silently: absence is "no", any other failure
// (access denied, I/O error) ends the run.
fs::file_status checked_status(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = status_of(path, ec);
  if (ec) throw std::runtime_error("Could not examine " + path_to_utf8(path) + ": " + ec.message());
  return st;
}

}  // namespace

void kill_running_game(CommandRunner& runner, StatusSink& sink, const KillOptions& options) {
  if (!options.windows) return;
  sink.status("Killing any Gravenholt processes...");
  for (const char* name : GAME_IMAGES) {
    const CommandResult r = runner.run("taskkill", {"/F", "/IM", name}, options.timeout_ms);
    if (!r.started || r.timed_out)
      diagnostic(std::string("_kill_running_game(") + name + "): " + r.error);
    else if (r.exit_code == 0)
      sink.status(std::string("Closed running ") + name + " before patching.");
    // Any other outcome (no such process, access denied) changes nothing.
  }
  if (options.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
}

void cleanup_old_files(const fs::path& target, StatusSink& sink) {
  // Removed through the game folder's handle, each entry itself.
  std::error_code open_failure;
  const FolderHandle game = FolderHandle::open(target, open_failure);
  for (const char* name : LEGACY_FILES) {
    const fs::path file = target / name;
    std::error_code ec;
    const bool is_file = fs::is_regular_file(status_of(file, ec));
    if (!ec && is_file) {
      ec = open_failure;
      if (!ec) game.remove(name, ec);
    }
    if (ec) {
      diagnostic("cleanup failed for " + path_to_utf8(file) + ": " + ec.message());
      continue;
    }
    if (is_file) sink.status(std::string("Removed legacy file: ") + name);
  }

  const fs::path nested = target / NESTED_FOLDER;
  const fs::path exe = target / GAME_EXE_REL;
  if (!fs::is_directory(checked_status(nested))) return;
  if (!fs::is_regular_file(checked_status(exe))) return;
  std::error_code ec = open_failure;
  if (!ec) game.remove_tree(NESTED_FOLDER, ec);
  if (ec) {
    diagnostic("could not remove nested Glenfallow/: " + ec.message());
    return;
  }
  sink.status("Removed stray nested Glenfallow/ folder.");
}

}  // namespace gf
