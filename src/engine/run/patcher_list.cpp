#include "engine/run/patcher_list.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "engine/base/constants.h"
#include "engine/base/text.h"
#include "engine/files/paths.h"

namespace gf {

using Json = nlohmann::ordered_json;

namespace {

// The player's locations and the game's program. The patterns also keep the game's lists
// off the patcher's own program and update folder, which its own list may name (the update
// folder is refused on its own).
bool is_players_or_games(const std::string& clean) {
  if (iequals(clean, GAME_EXE_REL)) return true;
  return std::any_of(PROTECTED_PATTERNS.begin(), PROTECTED_PATTERNS.end(), [&](std::string_view pattern) {
    return pattern != "GlenFallowPatcher.exe" && !starts_with_nocase(pattern, UPDATE_FOLDER) &&
           starts_with_nocase(clean, pattern);
  });
}

}  // namespace

PatcherList read_patcher_list(const std::string& body, const std::string& list_base) {
  const Json doc = parse_manifest_document(body);
  PatcherList list;
  const auto v = doc.find("patcherVersion");
  if (v == doc.end() || !v->is_string() || v->get<std::string>().empty())
    throw std::runtime_error("the patcher's release list has no \"patcherVersion\" text");
  list.version = v->get<std::string>();
  Manifest m = read_manifest(body, list_base);
  list.base_url = m.base_url;
  std::set<std::string> seen;
  for (ManifestEntry& e : m.files) {
    const std::string rel = e.path();
    e.size();
    e.sha256();
    const auto parts = path_components(rel);
    if (!parts || parts->empty() || is_windows_alias(rel))
      throw std::runtime_error("the patcher's release list names a path outside its installation: " + rel);
    const std::string clean = joined(*parts);
    if (iequals(parts->front(), UPDATE_FOLDER))
      throw std::runtime_error("the patcher's release list names a path in its update folder: " + rel);
    // A publisher's slip (a list built over a game folder) must not replace the player's
    // files or the game: the whole list is refused, since the release it describes is not
    // the patcher's.
    if (is_players_or_games(clean))
      throw std::runtime_error("the patcher's release list names a file of the player's or the game's, which its "
                               "update never touches: " + rel);
    // Windows reaches one file under names that differ in letter case.
    if (!seen.insert(lower(clean)).second)
      throw std::runtime_error("the patcher's release list names one file twice: " + rel);
    list.files.push_back(std::move(e));
  }
  return list;
}

std::string patcher_list_bases(const std::string& server_bases) {
  std::string out;
  for (const std::string& base : split_server_bases(server_bases)) out += (out.empty() ? "" : ";") + base + "patcher/";
  return out;
}

}  // namespace gf
