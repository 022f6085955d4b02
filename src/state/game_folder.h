#pragma once
#include <filesystem>

namespace gf {

// The game folder as the player typed it, in the platform's normal form: a first
// component "~" is the home folder; not trimmed and not made absolute (relative to the
// working directory); empty is "."; no "." components, doubled or trailing separators,
// and "\" separators on Windows. That form is what messages show and the settings store.
std::filesystem::path game_folder_from_text(const std::filesystem::path& typed);

}  // namespace gf
