#pragma once
// The folder a transfer writes into, held open from the start of the file to its rename.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "engine/base/folder_handle.h"

namespace gf {

struct DestFolder {
  FolderHandle root;            // the folder the writes stay in
  std::filesystem::path below;  // the destination's folder, relative to `root`
  FolderHandle folder;          // that folder, entered from `root` without following a link
  std::filesystem::path named;  // the destination's folder, for messages
};

// Opens `dest`'s folder below `root` (empty: `dest`'s own folder), making missing folders.
// Throws std::runtime_error naming the folder when it can't, or when a link stands on the way.
DestFolder open_dest_folder(const std::filesystem::path& root, const std::filesystem::path& dest);

// Throws, as open_dest_folder does, unless the folder still stands where it was entered:
// asked just before the rename, so a folder moved away and replaced by a link takes no file.
void require_in_place(const DestFolder& at);

std::runtime_error folder_failure(const std::filesystem::path& folder, const std::error_code& ec);

// Why the ".part" `part` could not be made in `at` (`ec`, the open's error): thrown as the
// folder's own failure when the folder no longer stands where it was entered, else returned
// as "Could not create {part}: {reason}".
std::runtime_error part_failure(const DestFolder& at, const std::filesystem::path& part, const std::error_code& ec);

}  // namespace gf
