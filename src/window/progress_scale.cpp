#include "window/progress_scale.h"

#include <algorithm>
#include <limits>

namespace gf {

ProgressScale::ProgressScale(std::uint64_t maximum) : maximum_(std::max<std::uint64_t>(maximum, 1)) {
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  while ((maximum_ >> shift_) > limit) ++shift_;
  bar_max_ = static_cast<int>(maximum_ >> shift_);
}

int ProgressScale::bar_value(std::uint64_t bytes) const {
  if (bytes >= maximum_) return bar_max_;
  // Below the maximum the shifted value may round up to it; keep "full" for the end.
  return static_cast<int>(std::min<std::uint64_t>(bytes >> shift_, static_cast<std::uint64_t>(bar_max_ - 1)));
}

}  // namespace gf
