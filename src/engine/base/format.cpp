#include "engine/base/format.h"

#include <cmath>
#include <cstdio>

namespace gf {

std::string mb_text(std::uint64_t bytes) {
  constexpr std::uint64_t MIB = 1048576;
  // Exact integer arithmetic: bytes * 10 could overflow, so split off whole MiB first.
  const std::uint64_t whole = bytes / MIB;
  const std::uint64_t rest10 = (bytes % MIB) * 10;
  std::uint64_t tenths = whole * 10 + rest10 / MIB;
  const std::uint64_t rem2 = (rest10 % MIB) * 2;
  if (rem2 > MIB || (rem2 == MIB && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string seconds_text(double seconds) {
  if (std::isnan(seconds)) return "0";
  // nearbyint rounds an exact half to even in the default rounding mode; + 0.0 turns -0 into 0.
  const double r = std::nearbyint(seconds) + 0.0;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

}  // namespace gf
