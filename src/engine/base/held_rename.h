#pragma once
// A file moved to a name that was just freed, where something else holding the file could
// refuse the move: Windows renames a file only when every handle on it allows that, and a
// scanner opens fresh files. The file is held first, so the waits come while the old file
// still has the name; once it is held nothing else can open it, and the move by the hold
// can't be refused for sharing.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "engine/base/folder_handle.h"

namespace gf {

class HeldForRename {
 public:
  // Holds the file `name` in `folder` (which must stay open while this is), trying again
  // for up to `patience` while something else has it open. `ec` tells why it could not.
  HeldForRename(const FolderHandle& folder, const std::filesystem::path& name, std::chrono::milliseconds patience,
                std::error_code& ec);
  ~HeldForRename();
  HeldForRename(const HeldForRename&) = delete;
  HeldForRename& operator=(const HeldForRename&) = delete;

  // Moves the held file to `to` in `to_folder`, where nothing may stand. Once.
  void rename_to(const FolderHandle& to_folder, const std::filesystem::path& to, std::error_code& ec);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  const FolderHandle* folder_ = nullptr;
  std::filesystem::path name_;
#endif
};

}  // namespace gf
