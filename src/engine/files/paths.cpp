#include "engine/files/paths.h"

#include <algorithm>
#include <stdexcept>

#include "engine/base/text.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace {

std::string forward_slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool matches_a_pattern(std::string_view p) {
  return std::any_of(PROTECTED_PATTERNS.begin(), PROTECTED_PATTERNS.end(),
                     [&](std::string_view pattern) { return starts_with_nocase(p, pattern); });
}

bool names_an_installation_file(std::string_view p) {
  return std::any_of(INSTALLATION_FILES.begin(), INSTALLATION_FILES.end(),
                     [&](std::string_view name) { return iequals(p, name); });
}

// The names Windows opens as devices, whatever follows the first "." ("nul.txt" is NUL).
// The superscript digits ¹²³ count as digits there too.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (iequals(base, device)) return true;
  for (const char* port : {"COM", "LPT"}) {
    if (!starts_with_nocase(base, port)) continue;
    const std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
  }
  return false;
}

// A name that Windows reads as another name: trailing dots and spaces are dropped ("gh.exe."
// is "gh.exe"), devices, and "~1"-style short names that may stand for any long name.
// A NUL byte ends the name wherever the system reads it, so what follows it is lost.
bool is_alias_component(std::string_view c) {
  if (c.back() == '.' || c.back() == ' ') return true;
  if (c.find('\0') != std::string_view::npos) return true;
  for (std::size_t i = c.find('~'); i != std::string_view::npos; i = c.find('~', i + 1))
    if (i + 1 < c.size() && c[i + 1] >= '0' && c[i + 1] <= '9') return true;
  return is_device_name(c);
}

}  // namespace

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& part : parts) {
    if (!s.empty()) s += '/';
    s += part;
  }
  return s;
}

// Without regard to ASCII case (the players' file system ignores it), and both as written and
// as the path resolves ("./Macros/x" and "Config//ArcanePref.cfg" name the player's files too).
bool is_protected(std::string_view rel_path) {
  if (matches_a_pattern(forward_slashes(rel_path))) return true;
  const auto parts = path_components(rel_path);
  return parts && (matches_a_pattern(joined(*parts)) || names_an_installation_file(joined(*parts)));
}

bool is_installation_file(std::string_view rel_path) {
  const auto parts = path_components(rel_path);
  return parts && names_an_installation_file(joined(*parts));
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
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string::npos) return std::nullopt;
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool is_windows_alias(std::string_view rel_path) {
  const auto parts = path_components(rel_path);
  return parts && std::any_of(parts->begin(), parts->end(), [](const std::string& c) { return is_alias_component(c); });
}

bool is_never_touched(std::string_view rel_path) {
  const auto parts = path_components(rel_path);
  if (!parts) return true;
  if (std::any_of(parts->begin(), parts->end(), [](const std::string& c) { return is_alias_component(c); }))
    return true;
  const std::string clean = joined(*parts);
  return matches_a_pattern(forward_slashes(rel_path)) || matches_a_pattern(clean) ||
         names_an_installation_file(clean);
}

std::filesystem::path local_file(const std::filesystem::path& game_folder, std::string_view rel_path) {
  const auto parts = path_components(rel_path);
  if (!parts) throw std::runtime_error("Path leaves the game folder: " + std::string(rel_path));
  std::filesystem::path result = game_folder;
  for (const std::string& part : *parts) result /= path_from_utf8(part);
  return result;
}

}  // namespace gf
