/*
 * Scans JSON text once, without recursion or a parser, and stops at the first limit passed, so the
 * cost is bounded by the text's length.
 */
#include "engine/base/json_limits.h"

namespace gf {

std::optional<std::string> json_beyond_limits(std::string_view text, int max_depth, std::size_t max_values) {
  int depth = 0;
  std::size_t values = 1;  // every value but the first follows a "," or opens a container
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" doesn't end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return "nests more than " + std::to_string(max_depth) + " levels deep";
      ++values;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      // "[1,2]" counts 3: the start, the bracket and this comma.
      ++values;
    }
    if (values > max_values) return "holds more than " + std::to_string(max_values) + " values";
  }
  return std::nullopt;
}

}  // namespace gf
