#pragma once
// The one way a file enters the game folder or the installation: a transfer's ".part", a
// pre-loaded copy, a staged file of the patcher's update. The file is held through one
// handle (no link followed, a regular file of one link, this user's alone), checked through
// that handle (hashed, or known as the very file that was written and hashed as it was),
// given the user's usual file mode, and renamed through its folder's handle into the folder
// the run resolved, once that folder still stands where it was entered and the file's name
// still holds that very file. A file that fails a check is removed (the entry itself) so
// that it is fetched anew.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "engine/base/folder_handle.h"
#include "engine/base/inbound_file.h"
#include "engine/files/dest_folder.h"

namespace gf {

struct MoveInCheck {
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
  // Set when the caller wrote the file through a handle of its own and hashed it as it
  // went: the file must be that one, and isn't read again.
  std::optional<FileId> written;
};

struct MoveInOptions {
  // How long a rename refused by a file held open (a virus scanner) is tried again.
  std::chrono::milliseconds patience{30000};
  std::stop_token stop;
  // Called once the file has passed its checks, just before its rename (tests swap files there).
  std::function<void()> checked;
  // The mode it takes as it goes in (POSIX): the user's usual one for a new file, so it is
  // readable as their other files are (the ".part" was the owner's alone). None: it keeps
  // the owner-only mode it was written with, for a place where it waits to be checked
  // again (the pre-load folder, the update's staged files).
  std::optional<unsigned> mode = default_file_mode();
};

// A file refused by the checks; it has been removed as an entry.
class MoveInRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Moves `name` in `from` to `to_name` in `to`. Throws MoveInRefused when the file fails its
// checks; the folder's own failure (dest_folder.h) when `to` no longer stands where it was
// entered; std::runtime_error "Could not replace {dest}: {reason}" when the rename fails
// (the file then stays where it was); gf::Stopped on a stop while hashing or waiting.
void move_in(const FolderHandle& from, const std::filesystem::path& name, const DestFolder& to,
             const std::filesystem::path& to_name, const MoveInCheck& check, const MoveInOptions& options = {});

}  // namespace gf
