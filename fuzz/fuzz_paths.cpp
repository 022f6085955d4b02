// Any manifest path: one that isn't never-touched maps lexically inside the game folder,
// names none of the player's locations in any letter case, and has no component Windows
// would read as another name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "engine/files/paths.h"
#include "engine/base/utf8_path.h"

namespace {

// Folds ASCII letters only; the bytes of other UTF-8 characters pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Prints the broken rule and the path before aborting, so the crash output shows which input
// failed which check.
void require(bool ok, const char* what, const std::string& path) {
  if (ok) return;
  std::cerr << what << ": \"" << path << "\"\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string path(reinterpret_cast<const char*>(data), size);
  const bool never = gf::is_never_touched(path);
  // Each protected path must also count as never touched; this is checked before such paths leave
  // the test below.
  require(!gf::is_protected(path) || never, "protected but touched", path);
  if (never) return 0;

  const fs::path game = fs::path("games") / "GlenFallow";
  const fs::path local = gf::local_file(game, path);
  // Compares the names alone, so neither folder has to exist on disk.
  const fs::path rel = local.lexically_relative(game);
  require(!rel.empty() && !rel.is_absolute() && !rel.has_root_name(), "not below the game folder", path);
  std::string joined;
  for (const fs::path& part : rel) {
    const std::string c = gf::path_to_utf8(part);
    require(!c.empty() && c != "." && c != "..", "a component that moves", path);
    require(c.find('\0') == std::string::npos, "a NUL byte", path);
    // Windows drops trailing dots and spaces, so "a." would open "a". The emptiness check above
    // makes back() valid.
    require(c.back() != '.' && c.back() != ' ', "a trailing dot or space", path);
    // Rebuilds the path in lower case with forward slashes, so Mods/A.TXT becomes mods/a.txt for
    // the prefix test against the protected patterns.
    joined += (joined.empty() ? "" : "/") + lower(c);
  }
  require(lower(gf::path_to_utf8(local)).starts_with(lower(gf::path_to_utf8(game))), "outside the folder", path);
  for (std::string_view pattern : gf::PROTECTED_PATTERNS)
    require(!joined.starts_with(lower(std::string(pattern))), "reaches a protected location", path);
  return 0;
}
