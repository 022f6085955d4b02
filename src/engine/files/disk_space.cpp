#include "engine/files/disk_space.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "engine/files/paths.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

std::string volume_name(const fs::path& folder) {
  std::error_code ec;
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
  const std::uint64_t needed_mb = needed / MIB + (needed % MIB != 0 ? 1 : 0);
  return "Not enough free space for the patch: it needs " + std::to_string(needed_mb) + " MB, " +
         std::to_string(available / MIB) + " MB are free on " + volume + ".";
}

std::uint64_t space_needed(const std::vector<Replacement>& replacements, int in_flight) {
  // While file j is the latest started, files 0..j have all started and the unfinished
  // ones are j and at most `in_flight` - 1 earlier ones. The volume then holds the net
  // change of all of 0..j (new minus old, signed: smaller files free space for later ones)
  // plus the old size of each unfinished file, whose new bytes sit beside it. The worst
  // case takes the largest earlier old sizes as the unfinished ones.
  const auto others = static_cast<std::size_t>(std::max(in_flight, 1) - 1);
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> largest_old;
  long double net = 0, old_of_others = 0, peak = 0;
  for (const Replacement& r : replacements) {
    net += static_cast<long double>(r.new_size) - static_cast<long double>(r.old_size);
    peak = std::max(peak, net + static_cast<long double>(r.old_size) + old_of_others);
    if (others == 0) continue;
    largest_old.push(r.old_size);
    old_of_others += static_cast<long double>(r.old_size);
    if (largest_old.size() > others) {
      old_of_others -= static_cast<long double>(largest_old.top());
      largest_old.pop();
    }
  }
  if (peak >= 18446744073709551615.0L) return static_cast<std::uint64_t>(-1);
  return static_cast<std::uint64_t>(peak);
}

std::uint64_t space_needed(const fs::path& game_folder, const std::vector<ManifestEntry>& to_download,
                           int in_flight) {
  std::vector<Replacement> replacements;
  replacements.reserve(to_download.size());
  for (const ManifestEntry& entry : to_download) {
    Replacement r{entry.size(), 0};
    std::error_code ec;
    const fs::path file = local_file(game_folder, entry.path());
    if (fs::is_regular_file(file, ec)) {
      const std::uintmax_t size = fs::file_size(file, ec);
      if (!ec) r.old_size = size;
    }
    replacements.push_back(r);
  }
  return space_needed(replacements, in_flight);
}

std::optional<std::uint64_t> available_space(const fs::path& folder) {
#ifdef _WIN32
  // Asked natively: MinGW's std::filesystem::space reads a full disk as unknown.
  std::wstring dir = folder.wstring();
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';  // a share needs it
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
#else
  std::error_code ec;
  const fs::space_info info = fs::space(folder, ec);
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(info.available);
#endif
}

void require_free_space(const fs::path& folder, std::uint64_t bytes_needed) {
  if (bytes_needed == 0) return;
  const std::optional<std::uint64_t> available = available_space(folder);
  if (!available || *available >= bytes_needed) return;
  throw std::runtime_error(not_enough_space_text(bytes_needed, *available, volume_name(folder)));
}

}  // namespace gf
