/*
 * Stops a run before it starts writing when the volume is known to be too small, with a message
 * that names the volume. The volume's name is worked out only once the shortage is certain.
 */
#include "engine/disk_space.h"

#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

std::string volume_name(const fs::path& folder) {
  std::error_code ec;
  // Resolves links, so that the parents climbed below are the real ones, and accepts a path whose
  // last parts don't exist yet.
  fs::path p = fs::weakly_canonical(folder, ec);
  if (ec || p.empty()) return path_to_utf8(folder);
#ifdef _WIN32
  if (p.has_root_name()) return path_to_utf8(p.root_name());
  return path_to_utf8(p);
#else
  // Up to the last folder on the same device: that is where the volume is mounted.
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0 && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const dev_t device = st.st_dev;
  // With a volume mounted at /data, /data/games climbs to /data and stops, because / is on another
  // device.
  while (p.has_parent_path() && p.parent_path() != p) {
    struct stat up {};
    if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != device) break;
    p = p.parent_path();
  }
  return path_to_utf8(p);
#endif
}

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t available, const std::string& volume) {
  constexpr std::uint64_t MIB = 1048576;
  // Needed space rounds up and free space down, so the message never shows equal figures: 1048577
  // bytes needed and 1048576 free read as 2 MB and 1 MB.
  const std::uint64_t needed_mb = needed / MIB + (needed % MIB != 0 ? 1 : 0);
  return "Not enough free space for the patch: it needs " + std::to_string(needed_mb) + " MB, " +
         std::to_string(available / MIB) + " MB are free on " + volume + ".";
}

void require_free_space(const fs::path& folder, std::uint64_t bytes_needed) {
  if (bytes_needed == 0) return;
  std::error_code ec;
  const fs::space_info info = fs::space(folder, ec);
  // An unknown amount is no reason to refuse; only a known shortage throws.
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return;
  if (info.available >= bytes_needed) return;
  throw std::runtime_error(not_enough_space_text(bytes_needed, info.available, volume_name(folder)));
}

}  // namespace gf
