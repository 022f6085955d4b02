/*
 * Checks the text made for byte counts and for seconds, with tables of inputs that lie on or
 * beside a rounding boundary.
 */
#include <gtest/gtest.h>

#include "engine/base/format.h"

namespace {

constexpr std::uint64_t MIB = 1048576;

TEST(Format, MegabytesToOneDecimalHalfToEven) {
  // The largest count is one byte short of 2^44 MiB, so it rounds up to 17592186044416.0 and must
  // not overflow on the way.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.0"},
      {MIB / 4, "0.2"},          // exactly 0.25: even neighbour below
      {3 * MIB / 4, "0.8"},      // exactly 0.75: even neighbour above
      {52428, "0.0"},            // 0.049999 MiB
      {52429, "0.1"},            // 0.050001 MiB
      {MIB + MIB / 2 + MIB / 4, "1.8"},  // 1.75 -> 1.8
      {MIB + MIB / 4, "1.2"},    // 1.25 -> 1.2
      {MIB * 1024, "1024.0"},
      {MIB * 20480 + 1, "20480.0"},
      {UINT64_MAX, "17592186044416.0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(gf::mb_text(bytes), text) << bytes;
}

TEST(Format, SecondsRoundedHalfToEven) {
  // Exact halves go to the even neighbour: 1.5 and 2.5 both give 2. A small negative gives "0",
  // without a minus sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"}, {0.4, "0"}, {0.5, "0"}, {1.5, "2"}, {2.5, "2"}, {3.5, "4"}, {10.49, "10"},
      {59.7, "60"}, {-0.4, "0"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(gf::seconds_text(seconds), text) << seconds;
}

}  // namespace
