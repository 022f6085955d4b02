#include "path_checks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#include <wctype.h>
#endif

#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/paths.h"

namespace gf::tool {

namespace {

// The code points of strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF),
// or none.
std::optional<std::u32string> code_points(const std::string& text) {
  // The lead byte gives the length and the top bits, and each further byte adds six: "é" is C3 A9,
  // so 3 becomes 3 << 6 | 0x29 = 0xE9. One bad byte rejects the whole text, while empty text gives
  // an empty list, not none.
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = c;
    // Starts at C2 because C0 and C1 could only begin overlong forms. They end in the last branch,
    // with stray continuation bytes and everything from F5 up.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0x80) {
      return std::nullopt;
    }
    // Must come before the loop below, which reads up to text[i + len - 1]; a character cut off at
    // the end of the text stops here.
    if (text.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest value that needs each length, indexed by that length. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong; F4 90 80 80 gives 0x110000, over the upper limit.
    static constexpr char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < LEAST[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Letters in upper case as Windows compares names (NTFS takes "é" and "É" for one name, not
// only ASCII letters), so the tool finds twins as the players' disks will, on any system.
std::string windows_case(const std::string& utf8) {
#ifdef _WIN32
  const std::wstring wide = gf::path_from_utf8(utf8).wstring();
  // LCMapStringEx takes a length of 0 as an error, so empty text is answered first.
  if (wide.empty()) return {};
  std::wstring out(wide.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                              out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    return gf::path_to_utf8(std::filesystem::path(out));
  }
#else
  // Made once, on the first call, and kept for the life of the process. Naming the locale keeps
  // the result independent of the user's settings. Where the system doesn't have it, the text is
  // returned unchanged and windows_file evens out only ASCII letters.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const auto points = code_points(utf8);
  if (unicode && points) {
    std::u32string upper;
    for (const char32_t cp : *points) upper.push_back(static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicode)));
    std::string out;
    for (const char32_t cp : upper) {
      // Back to UTF-8 by the size of the value: "É" is U+00C9, giving C0 | 3 and 80 | 9, the bytes
      // C3 89.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return out;
  }
#endif
  return utf8;
}

}  // namespace

std::optional<std::string> url_problem(const std::string& text) {
  // The bytes are taken as unsigned: where char is signed, those of "é" would be negative and be
  // reported as control characters.
  for (unsigned char c : text) {
    if (c == ' ') return "contains a space";
    if (c == '#' || c == '?' || c == '%' || c == '\\')
      return std::string("contains \"") + static_cast<char>(c) + "\"";
    if (c < 0x20 || c == 0x7f) return "contains a control character";
    if (c > 0x7f) return "contains a character outside ASCII";
  }
  return std::nullopt;
}

std::optional<std::string> name_problem(const std::string& path) {
  // Decoded first because the C1 range means code points, not bytes: "É" contains the byte 89 but
  // is no control character.
  const auto points = code_points(path);
  if (!points) return "is not valid UTF-8 text";
  for (const char32_t c : *points) {
    // C0, DEL and C1, as the patcher refuses them.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "contains a control character";
    // Read as a folder separator by the patcher, so the file would land elsewhere.
    if (c == '\\') return "contains a backslash; folders are separated by \"/\"";
    // The test for ASCII must come before the cast, which keeps only the low byte: U+013C would
    // otherwise turn into 3C and be refused as "<".
    if (c < 0x80 && std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return std::string("contains \"") + static_cast<char>(c) + "\", which no Windows file name can hold";
  }
  return std::nullopt;
}

std::optional<std::string> length_problem(const std::string& path) {
  // Windows counts UTF-16 units, not UTF-8 bytes.
  std::size_t units = path.size();
  // Text that isn't valid UTF-8 keeps its byte count. Otherwise "é" counts 1 for its two bytes,
  // and a character above U+FFFF counts 2, its surrogate pair. 160 times "é" is 320 bytes and
  // still fits.
  if (const auto points = code_points(path)) {
    units = 0;
    for (const char32_t c : *points) units += c > 0xFFFF ? 2 : 1;
  }
  if (units <= MAX_RELEASE_PATH_LENGTH) return std::nullopt;
  return "is " + std::to_string(units) + " characters long, over the " +
         std::to_string(MAX_RELEASE_PATH_LENGTH) + " that leave room for a game folder under Windows' 260";
}

std::optional<std::string> part_problem(const std::string& path) {
  // Looks only at the end of the whole path, so "a.part/b" passes.
  if (!gf::lower(path).ends_with(".part")) return std::nullopt;
  return "is a \".part\" file, the name the patcher gives an unfinished download";
}

namespace {

// The folders the player's locations and the patcher's own files lie in ("Macros",
// "DoubleFusion/cache", "patcher-preload", "platforms"), in lower case.
std::vector<std::string> reserved_folders() {
  std::vector<std::string> folders;
  auto add = [&](std::string_view location) {
    for (std::size_t slash = location.find('/'); slash != std::string_view::npos; slash = location.find('/', slash + 1))
      folders.push_back(gf::lower(location.substr(0, slash)));
  };
  for (std::string_view pattern : gf::PROTECTED_PATTERNS) add(pattern);
  for (std::string_view file : gf::INSTALLATION_FILES) add(file);
  return folders;
}

}  // namespace

std::optional<std::string> delivery_problem(const std::string& path) {
  if (auto why = windows_name_problem(path)) return why;
  if (gf::is_installation_file(path))
    return "is one of the patcher's own files, never touched by the patcher";
  if (gf::is_protected(path)) return "is one of the player's own locations, never touched by the patcher";
  // A file by the name of such a folder stands where the folder must be: the player's
  // folder makes every run fail on it, or the patcher's own work removes it.
  static const std::vector<std::string> folders = reserved_folders();
  const std::string clean = gf::lower(gf::joined(*gf::path_components(path)));
  if (std::find(folders.begin(), folders.end(), clean) != folders.end())
    return "is the name of a folder the patcher leaves to the player or keeps for itself";
  return std::nullopt;
}

std::optional<std::string> patcher_file_problem(const std::string& path) {
  if (auto why = windows_name_problem(path)) return why;
  const auto parts = gf::path_components(path);
  if (gf::iequals(parts->front(), gf::UPDATE_FOLDER))
    return "lies in " + std::string(gf::UPDATE_FOLDER) + "/, where the patcher stages its own updates";
  for (const char* lock : {gf::RUN_LOCK_FILE, gf::UPDATE_LOCK_FILE})
    if (gf::iequals(gf::joined(*parts), lock)) return "is the lock file a patcher holds in the folder it changes";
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

// The file Windows opens for a path: its cleaned components, letters in one case. None for
// a path that names no file.
std::optional<std::string> windows_file(const std::string& path) {
  const auto parts = gf::path_components(path);
  if (!parts || gf::is_windows_alias(path)) return std::nullopt;
  std::string key;
  for (const std::string& part : *parts) {
    if (!key.empty()) key += '/';
    key += gf::lower(windows_case(part));  // ASCII back in lower case for the ".part" test
  }
  return key;
}

}  // namespace

std::vector<std::string> collision_problems(const std::vector<std::string>& paths) {
  std::map<std::string, std::size_t> files;  // Windows' file -> first path naming it
  std::vector<std::optional<std::string>> keys;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    keys.push_back(windows_file(paths[i]));
    // emplace keeps the entry already there, so later twins find the first path. keys gets a slot
    // even for a path without a key, which keeps its indexes in step with paths.
    if (keys.back()) files.emplace(*keys.back(), i);
  }
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!keys[i]) continue;
    const std::string& key = *keys[i];
    // run_lint recognises the paths already reported by this exact beginning, so the two must
    // change together.
    const std::string here = shown(paths[i]) + ": ";
    // at() can't fail, since the loop above entered each key. For "X/A" and then "x/a" both keys
    // are "x/a" with index 0, so only the second is reported.
    if (const std::size_t first = files.at(key); first != i) {
      problems.push_back(here + "names the same file as " + shown(paths[first]) + " on Windows");
      continue;
    }
    if (key.ends_with(".part")) {
      // 5 is the length of ".part": "maps/a.pak.part" looks for "maps/a.pak". The map is complete
      // by now, so it doesn't matter which of the two is listed first. Without a match the path
      // goes on to the folder check.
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
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The C1 controls (C2 80 to C2 9F) too: a terminal may take one for a line break.
    const bool c1 = c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(path[i + 1]) <= 0x9F;
    // A newline becomes the four characters "\x0a". A C1 control is written as both its bytes, and
    // the ++i in that call steps over the second, which would otherwise be copied raw on the next
    // round.
    if (c < 0x20 || c == 0x7f || c1) {
      char buf[16];
      if (c1)
        std::snprintf(buf, sizeof buf, "\\x%02x\\x%02x", c, static_cast<unsigned char>(path[++i]));
      else
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace gf::tool
