#include "state/game_folder.h"

#include "state/program_dir.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

bool is_separator(fs::path::value_type c) { return c == '/' || c == '\\'; }

}  // namespace

fs::path game_folder_from_text(const fs::path& typed) {
  const fs::path::string_type& text = typed.native();
  fs::path folder;
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || is_separator(text[1]))) {
    std::size_t rest = 1;
    while (rest < text.size() && is_separator(text[rest])) ++rest;
    folder = rest == text.size() ? home_dir() : home_dir() / fs::path(text.substr(rest));
  } else {
    folder = typed;
  }
  if (folder.empty()) return fs::path(".");
  folder.make_preferred();
#ifdef _WIN32
  // A network share, "\\server\share\dir": not every standard library takes "\\server"
  // for the root name it is (mingw-w64's reads the two backslashes as one root), so the
  // prefix is kept aside while the rest is tidied.
  const fs::path::string_type& native = folder.native();
  if (native.size() > 2 && is_separator(native[0]) && is_separator(native[1]) && !is_separator(native[2])) {
    fs::path rest = fs::path(native.substr(2)).lexically_normal();
    if (!rest.has_filename() && rest.has_parent_path()) rest = rest.parent_path();
    return fs::path(L"\\\\" + rest.native());
  }
#endif
  folder = folder.lexically_normal();
  // "a/b/" -> "a/b", but a root stays a root.
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
    folder = folder.parent_path();
  if (folder.empty()) return fs::path(".");
  return folder;
}

}  // namespace gf
