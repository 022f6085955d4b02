#pragma once
// Test data that no chunker or compressor finds structure in, the same for the same seed.
#include <cstddef>
#include <cstdint>
#include <string>

namespace gf::test {

// `n` bytes of xorshift noise from `seed`.
inline std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace gf::test
