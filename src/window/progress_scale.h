#pragma once
#include <cstdint>

namespace gf {

// Maps a byte count onto the int range of a QProgressBar: clients above 2 GiB would
// overflow it. Values are shifted right until the maximum fits; the bar is full exactly
// when the count reaches the maximum, never one block early.
class ProgressScale {
 public:
  explicit ProgressScale(std::uint64_t maximum);  // 0 counts as 1
  int bar_maximum() const { return bar_max_; }
  int bar_value(std::uint64_t bytes) const;

 private:
  std::uint64_t maximum_;
  int shift_ = 0;
  int bar_max_;
};

}  // namespace gf
