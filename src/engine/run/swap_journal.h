#pragma once
// The swap's journal (UPDATE_FOLDER/swap.json): the files it moves and the phase it is in,
// written whole through the update folder's handle before each phase, read by whatever
// program starts next.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/folder_handle.h"

namespace gf::swap {

struct SwapFile {
  std::string path;  // cleaned, "/"-separated
  bool had_old = false;
  bool dropped = false;  // an installation file the new list no longer names: only set aside
};

struct Journal {
  std::string from;
  std::string to;
  std::string program;  // the one started, which alone may confirm
  std::string phase;
  std::vector<SwapFile> files;
};

void write_journal(const FolderHandle& home, const Journal& j);

// A small file's text; none when it is missing, no plain file or over 1 MiB.
std::optional<std::string> read_small_file(const std::filesystem::path& file);

// None when there is no journal; a journal that can't be read has no files (what was set
// aside is then found by walking the aside folder).
std::optional<Journal> read_journal(const std::filesystem::path& install);

}  // namespace gf::swap
