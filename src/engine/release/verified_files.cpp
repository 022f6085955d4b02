#include "engine/release/verified_files.h"

namespace gf {

namespace {

// How finely the file system stores the times: a stamp whose fractions are both zero may
// come from one that keeps whole seconds (ext4 with small inodes) or even seconds (FAT).
std::int64_t stored_granularity(const FileStamp& s) {
  constexpr std::int64_t SECOND = 1'000'000'000;
  const auto fraction = [](std::int64_t t) { return ((t % SECOND) + SECOND) % SECOND; };
  return fraction(s.mtime_ns) == 0 && fraction(s.ctime_ns) == 0 ? 2 * SECOND : 0;
}

}  // namespace

bool still_verified(const VerifiedFile& known, const FileStamp& now, std::int64_t granularity_ns) {
  if (granularity_ns <= 0 || known.sha256.empty() || !(known.stamp == now)) return false;
  const std::int64_t margin = granularity_ns + stored_granularity(now);
  return now.mtime_ns < known.at_ns - margin && now.ctime_ns < known.at_ns - margin;
}

}  // namespace gf
