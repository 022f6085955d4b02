#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf {

// Standard base64 with "=" padding.
std::string base64_encode(const unsigned char* data, std::size_t size);

// Strict: the standard alphabet, padding to a multiple of four, no whitespace, and unused
// bits zero, so every byte string has exactly one accepted text. None on anything else.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace gf
