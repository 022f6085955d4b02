// Clearing the way before a run: running game processes and leftovers of old releases.

#include "engine/run/housekeeping.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/base/diagnostics.h"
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

#ifdef _WIN32

// mingw's std::filesystem takes a junction for a plain folder and walks into it; the
// attributes tell every kind of reparse point.
bool is_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The name itself: a link to a folder (a junction too) goes with RemoveDirectoryW, which
// removes the link and leaves what it leads to.
void remove_entry(const fs::path& path, std::error_code& ec) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return;
  }
  // A read-only file or folder refuses to go; a link's own attributes are left as they are.
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  const BOOL removed =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed) ec.assign(static_cast<int>(GetLastError()), std::system_category());
}

#else

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

void remove_entry(const fs::path& path, std::error_code& ec) { fs::remove(path, ec); }

#endif

// Removes `path` and, for a real folder, everything in it; a link at any depth is removed
// itself, never followed, so nothing outside the folder is ever deleted.
void remove_tree(const fs::path& path, std::error_code& ec) {
  if (!is_link(path)) {
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(st)) {
      fs::directory_iterator it(path, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        remove_tree(it->path(), ec);
        if (ec) return;
      }
      if (ec) return;
    }
  }
  remove_entry(path, ec);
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
  for (const char* name : LEGACY_FILES) {
    const fs::path file = target / name;
    std::error_code ec;
    const bool is_file = fs::is_regular_file(status_of(file, ec));
    if (!ec && is_file) fs::remove(file, ec);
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
  std::error_code ec;
  remove_tree(nested, ec);
  if (ec) {
    diagnostic("could not remove nested Glenfallow/: " + ec.message());
    return;
  }
  sink.status("Removed stray nested Glenfallow/ folder.");
}

}  // namespace gf
