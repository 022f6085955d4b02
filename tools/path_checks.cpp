#include "path_checks.h"

#include <cstdio>

#include "engine/files/paths.h"

namespace gf::tool {

std::optional<std::string> url_problem(const std::string& path) {
  for (unsigned char c : path) {
    if (c == ' ') return "contains a space";
    if (c == '#' || c == '?' || c == '%' || c == '\\')
      return std::string("contains \"") + static_cast<char>(c) + "\"";
    if (c < 0x20 || c == 0x7f) return "contains a control character";
    if (c > 0x7f) return "contains a character outside ASCII";
  }
  return std::nullopt;
}

std::optional<std::string> delivery_problem(const std::string& path) {
  if (!gf::path_components(path)) return "leaves the game folder, never touched by the patcher";
  if (gf::is_windows_alias(path))
    return "is another name for a file on Windows (a trailing dot or space, a device name or a "
           "\"~1\" short name), never touched by the patcher";
  if (gf::is_protected(path)) return "is one of the player's own locations, never touched by the patcher";
  return std::nullopt;
}

std::string shown(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace gf::tool
