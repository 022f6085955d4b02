/*
 * Opens the folder a download writes into and later confirms it is still the same one. The opened
 * root and subfolder stay held in one struct, which the later check walks again from that root.
 * Both failure builders put the folder or file and the system's reason into the message.
 */
#include "engine/files/dest_folder.h"

#include "engine/base/os_files.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

std::runtime_error folder_failure(const fs::path& folder, const std::error_code& ec) {
  if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
    return std::runtime_error("Could not write into the folder " + path_to_utf8(folder) +
                              ": it is now a link or no folder, and is not followed");
  return std::runtime_error("Could not create the folder " + path_to_utf8(folder) + ": " + ec.message());
}

DestFolder open_dest_folder(const fs::path& root, const fs::path& dest) {
  DestFolder at;
  at.named = dest.parent_path();
  fs::path top = root.empty() ? at.named : root;
  std::error_code ec;
  if (root.empty()) {
    // Without a root to enter from, the folder is entered from the nearest one there, as
    // the caller named it; the missing ones below are made through handles.
    while (!top.empty() && top != top.parent_path() && !is_plain_folder(top) &&
           fs::symlink_status(top, ec).type() == fs::file_type::not_found)
      top = top.parent_path();
  }
  // With root /g and file /g/data/a.bin this gives "data"; a file directly in the root gives ".",
  // cleared on the next line.
  at.below = at.named.lexically_relative(top.empty() ? fs::path(".") : top);
  if (at.named.empty() || at.below == ".") at.below.clear();
  at.root = FolderHandle::open(top, ec);
  if (!ec) at.folder = at.root.open_below(at.below, true, ec);
  if (ec) throw folder_failure(at.named, ec);
  return at;
}

void require_in_place(const DestFolder& at) {
  std::error_code ec;
  const FolderHandle again = at.root.open_below(at.below, false, ec);
  // Another folder under the same name opens without an error, so not_a_directory stands in for
  // the missing code.
  if (ec || !again.same_folder(at.folder))
    throw folder_failure(at.named, ec ? ec : std::make_error_code(std::errc::not_a_directory));
}

std::runtime_error part_failure(const DestFolder& at, const fs::path& part, const std::error_code& ec) {
  // Asked first, so a replaced folder is reported as the cause, not the failed open.
  require_in_place(at);
  return std::runtime_error("Could not create " + path_to_utf8(part) + (ec ? ": " + ec.message() : std::string()));
}

}  // namespace gf
