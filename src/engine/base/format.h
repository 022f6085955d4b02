#pragma once
#include <cstdint>
#include <string>

namespace gf {

// A byte count in MiB with one decimal, an exact half going to the even tenth
// (0.25 MiB -> "0.2", 0.75 MiB -> "0.8").
std::string mb_text(std::uint64_t bytes);

// Seconds rounded to a whole number, an exact half to the even neighbour, no decimals.
std::string seconds_text(double seconds);

}  // namespace gf
