#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gf {

// How deep the manifest and the settings file may nest arrays and objects. Theirs is 3 or 4;
// a value nested thousands deep would be copied, compared and written out recursively,
// and run out of stack (a worker thread on Windows has 1 MiB).
inline constexpr int MAX_JSON_DEPTH = 64;

// How many values a manifest may hold: a million entries of three keys hold four million.
// Each value costs the parsed document about a hundred bytes, so a body of tiny values
// ("[{},{},...") within the 64 MiB fetch cap would otherwise take about 2 GiB.
inline constexpr std::size_t MAX_MANIFEST_VALUES = 5'000'000;

// Why `json_text` is beyond the limits ("nests more than 64 levels deep", "holds more than
// 5000000 values"), or none. Reads brackets and commas outside strings only, before any
// parsing; the text needn't be valid JSON.
std::optional<std::string> json_beyond_limits(std::string_view json_text, int max_depth,
                                              std::size_t max_values = static_cast<std::size_t>(-1));

}  // namespace gf
