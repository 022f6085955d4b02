#include "path_checks.h"

#include <cstdio>
#include <map>

#include "engine/base/text.h"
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

std::optional<std::string> length_problem(const std::string& path) {
  if (path.size() <= MAX_RELEASE_PATH_LENGTH) return std::nullopt;
  return "is " + std::to_string(path.size()) + " characters long, over the " +
         std::to_string(MAX_RELEASE_PATH_LENGTH) + " that leave room for a game folder under Windows' 260";
}

std::optional<std::string> part_problem(const std::string& path) {
  if (!gf::lower(path).ends_with(".part")) return std::nullopt;
  return "is a \".part\" file, the name the patcher gives an unfinished download";
}

std::optional<std::string> delivery_problem(const std::string& path) {
  if (auto why = windows_name_problem(path)) return why;
  if (gf::is_installation_file(path))
    return "is one of the patcher's own files, never touched by the patcher";
  if (gf::is_protected(path)) return "is one of the player's own locations, never touched by the patcher";
  return std::nullopt;
}

std::optional<std::string> patcher_file_problem(const std::string& path) {
  if (auto why = windows_name_problem(path)) return why;
  const auto parts = gf::path_components(path);
  if (gf::iequals(parts->front(), gf::UPDATE_FOLDER))
    return "lies in " + std::string(gf::UPDATE_FOLDER) + "/, where the patcher stages its own updates";
  return std::nullopt;
}

std::optional<std::string> windows_name_problem(const std::string& path) {
  if (!gf::path_components(path)) return "leaves the game folder, never touched by the patcher";
  if (gf::is_windows_alias(path))
    return "is another name for a file on Windows (a trailing dot or space, a device name or a "
           "\"~1\" short name), never touched by the patcher";
  return std::nullopt;
}

namespace {

// The file Windows opens for a path: its cleaned components, ASCII letters folded (paths
// outside ASCII are refused on their own). None for a path that names no file.
std::optional<std::string> windows_file(const std::string& path) {
  const auto parts = gf::path_components(path);
  if (!parts || gf::is_windows_alias(path)) return std::nullopt;
  std::string key;
  for (const std::string& part : *parts) {
    if (!key.empty()) key += '/';
    key += gf::lower(part);
  }
  return key;
}

}  // namespace

std::vector<std::string> collision_problems(const std::vector<std::string>& paths) {
  std::map<std::string, std::size_t> files;  // Windows' file -> first path naming it
  std::vector<std::optional<std::string>> keys;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    keys.push_back(windows_file(paths[i]));
    if (keys.back()) files.emplace(*keys.back(), i);
  }
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!keys[i]) continue;
    const std::string& key = *keys[i];
    const std::string here = shown(paths[i]) + ": ";
    if (const std::size_t first = files.at(key); first != i) {
      problems.push_back(here + "names the same file as " + shown(paths[first]) + " on Windows");
      continue;
    }
    if (key.ends_with(".part")) {
      const auto target = files.find(key.substr(0, key.size() - 5));
      if (target != files.end()) {
        problems.push_back(here + "is the \".part\" file the patcher downloads " + shown(paths[target->second]) +
                           " into");
        continue;
      }
    }
    // A folder of this path listed as a file: Windows can't hold both.
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      const auto file = files.find(key.substr(0, slash));
      if (file != files.end()) {
        problems.push_back(here + "needs a folder where " + shown(paths[file->second]) + " is a file");
        break;
      }
    }
  }
  return problems;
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
