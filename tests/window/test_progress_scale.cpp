/*
 * Checks how a 64-bit byte count is mapped onto the int range of a progress bar. A table of totals
 * and counts runs through one parameterised test that pins the bounds and the moment the bar is
 * full. Three plain tests add that a small total passes through unscaled, that half the bytes show
 * as half the bar, and that a growing count does not move the bar back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>

#include "window/progress_scale.h"

namespace gf {
namespace {

struct ScaleCase {
  std::uint64_t maximum;
  std::uint64_t bytes;
  bool full;  // the bar shows full
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.bytes << " of " << c.maximum; }

class ProgressScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ProgressScaleTest, FitsIntAndIsFullExactlyAtTheMaximum) {
  const auto& c = GetParam();
  const ProgressScale s(c.maximum);
  ASSERT_GE(s.bar_maximum(), 1);
  ASSERT_LE(s.bar_maximum(), INT_MAX);
  const int v = s.bar_value(c.bytes);
  EXPECT_GE(v, 0);
  EXPECT_LE(v, s.bar_maximum());
  // Checked both ways. BIG is about ten times INT_MAX, so some ten bytes share one bar step, yet
  // BIG - 1 must still read as not full. For a total of 0 the maximum is at least 1, so 0 bytes is
  // not full and 1 byte is.
  EXPECT_EQ(v == s.bar_maximum(), c.full) << "value " << v << " of " << s.bar_maximum();
}

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t BIG = 20 * GiB + 12345;  // a 20 GiB client

INSTANTIATE_TEST_SUITE_P(
    Counts, ProgressScaleTest,
    ::testing::Values(ScaleCase{BIG, 0, false}, ScaleCase{BIG, BIG / 2, false},
                      ScaleCase{BIG, BIG - 1, false}, ScaleCase{BIG, BIG, true},
                      ScaleCase{BIG, BIG + 1, true}, ScaleCase{UINT64_MAX, UINT64_MAX - 1, false},
                      ScaleCase{UINT64_MAX, UINT64_MAX, true}, ScaleCase{1ull << 31, (1ull << 31) - 1, false},
                      ScaleCase{10, 9, false}, ScaleCase{10, 10, true}, ScaleCase{1, 0, false},
                      ScaleCase{1, 1, true}, ScaleCase{0, 0, false}, ScaleCase{0, 1, true}));

TEST(ProgressScale, SmallTotalsAreShownUnscaled) {
  const ProgressScale s(5000);
  EXPECT_EQ(s.bar_maximum(), 5000);
  EXPECT_EQ(s.bar_value(1234), 1234);
}

TEST(ProgressScale, HalfOfAHugeCountShowsHalfABar) {
  const ProgressScale s(BIG);
  const double fraction = static_cast<double>(s.bar_value(BIG / 2)) / s.bar_maximum();
  EXPECT_NEAR(fraction, 0.5, 1e-6);
}

TEST(ProgressScale, ValuesNeverGoBackwardsAcrossAHugeRun) {
  const ProgressScale s(BIG);
  int last = -1;
  for (std::uint64_t b = 0; b <= BIG; b += GiB / 7) {
    const int v = s.bar_value(b);
    EXPECT_GE(v, last);
    last = v;
  }
  // The loop does not land on BIG: 140 steps of 153391689 bytes stop 12365 short, so the end is
  // checked separately.
  EXPECT_GE(s.bar_value(BIG), last);
}

}  // namespace
}  // namespace gf
