/*
 * Decides which relative paths may be used below the game folder and turns an acceptable one into
 * a real path. path_components is the gate: is_never_touched counts its refusals as untouchable,
 * and local_file throws on them. Backslashes are read as slashes first, so both spellings get the
 * same answer.
 */
#include "engine/paths.h"

#include <stdexcept>

#include "engine/utf8_path.h"

namespace gf {

namespace {

std::string forward_slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

bool is_protected(std::string_view rel_path) {
  const std::string p = forward_slashes(rel_path);
  for (std::string_view pattern : PROTECTED_PATTERNS)
    if (std::string_view(p).starts_with(pattern)) return true;
  return false;
}

std::optional<std::vector<std::string>> path_components(std::string_view rel_path) {
  const std::string p = forward_slashes(rel_path);
  if (!p.empty() && p.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    start = end + 1;
    // Empty and "." parts are dropped, so "a/.//b" gives a and b.
    if (part.empty() || part == ".") continue;
    // A ":" could name a drive or an NTFS stream, and ".." is refused even where it would stay
    // inside, as in "a/../b".
    if (part == ".." || part.find(':') != std::string::npos) return std::nullopt;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_never_touched(std::string_view rel_path) {
  return is_protected(rel_path) || !path_components(rel_path).has_value();
}

std::filesystem::path local_file(const std::filesystem::path& game_folder, std::string_view rel_path) {
  const auto parts = path_components(rel_path);
  if (!parts) throw std::runtime_error("Path leaves the game folder: " + std::string(rel_path));
  std::filesystem::path result = game_folder;
  for (const std::string& part : *parts) result /= path_from_utf8(part);
  return result;
}

}  // namespace gf
