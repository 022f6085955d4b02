// Where each file of a run will land, settled before anything is fetched: one transfer per
// file on the player's disk, no entry in another's way, and every write inside the game
// folder whatever links the folder holds.

#include "engine/files/destinations.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/base/constants.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/download.h"
#include "engine/files/paths.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

enum class Kind { Absent, File, Folder };

struct Lookup {
  Kind kind = Kind::Absent;  // of the name itself (a link's own kind on Windows)
  bool link = false;         // a symlink, junction or other reparse point
};

[[noreturn]] void cannot_examine(const fs::path& p, const std::string& why) {
  throw std::runtime_error("Could not examine " + path_to_utf8(p) + ": " + why);
}

#ifdef _WIN32

std::string system_message(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// mingw's std::filesystem takes a junction for a plain folder; the attributes tell.
Lookup look_up(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    // ERROR_DIRECTORY: a file stands where a folder of the path would be.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) return {};
    cannot_examine(p, system_message(error));
  }
  return {(attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Folder : Kind::File,
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() { CloseHandle(h_); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  HANDLE h_;
};

// Where `p` ends up once every link on its way is followed, as the system names it.
std::optional<fs::path> real_path(const fs::path& p, std::string& why) {
  // No access rights asked: the file is only named, never read.
  const HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = system_message(GetLastError());
    return std::nullopt;
  }
  const HandleGuard guard(h);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      why = system_message(GetLastError());
      return std::nullopt;
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

// The system's own upper-case mapping, as NTFS compares names.
std::string folded(std::string_view utf8) {
  const std::wstring wide = path_from_utf8(utf8).wstring();
  if (wide.empty()) return {};
  std::wstring out(wide.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                              out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (n <= 0) {
    std::string ascii(utf8);
    for (char& c : ascii)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ascii;
  }
  out.resize(static_cast<std::size_t>(n));
  return path_to_utf8(fs::path(out));
}

#else

Lookup look_up(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  // Absent, or a file where a folder of the path would be.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) cannot_examine(p, ec.message());
  return {fs::is_directory(st) ? Kind::Folder : Kind::File, fs::is_symlink(st)};
}

std::optional<fs::path> real_path(const fs::path& p, std::string& why) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  return real;
}

std::string folded(std::string_view utf8) { return lower(utf8); }

#endif

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8).
std::size_t control_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_length(s, i) > 0) return true;
  return false;
}

// A path as a description shows it: control characters as the manifest's JSON writes them,
// so a line break doesn't break the dialog's text.
std::string shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = control_length(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    const unsigned code = n == 1 ? static_cast<unsigned char>(s[i]) : static_cast<unsigned char>(s[i + 1]);
    if (code == '\n') out += "\\n";
    else if (code == '\r') out += "\\r";
    else if (code == '\t') out += "\\t";
    else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", code);
      out += escape;
    }
    i += n;
  }
  return out;
}

class Destinations {
 public:
  Destinations(const fs::path& folder, bool fold_case)
      : folder_(folder), fold_(fold_case), there_(look_up(folder).kind != Kind::Absent) {}

  // The entry's place relative to the real game folder (components, after links), or none
  // when it is never touched.
  std::optional<std::vector<std::string>> place_of(const std::string& rel) {
    if (is_never_touched(rel)) return std::nullopt;
    if (has_control_character(rel))
      throw std::runtime_error(shown(rel) + ": the path holds a control character");
    const std::vector<std::string> parts = *path_components(rel);
    if (!there_) return parts;  // no folder yet: nothing in it can lead anywhere

    fs::path lexical = folder_;
    std::size_t existing = 0;  // leading components that are there
    Lookup last;
    std::optional<fs::path> last_link;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      lexical /= path_from_utf8(parts[i]);
      const Lookup l = i + 1 < parts.size() ? cached_look_up(lexical) : look_up(lexical);
      if (l.kind == Kind::Absent) break;
      ++existing;
      last = l;
      if (l.link) {
        // A folder link is followed once, however many entries lie behind it.
        if (i + 1 == parts.size() || followed_.insert(lexical.native()).second) require_inside(rel, lexical);
        last_link = lexical;
      }
    }

    std::vector<std::string> place = parts;
    if (last_link) {
      fs::path deepest = folder_;
      for (std::size_t i = 0; i < existing; ++i) deepest /= path_from_utf8(parts[i]);
      place = require_inside(rel, deepest, &*last_link);
      place.insert(place.end(), parts.begin() + static_cast<std::ptrdiff_t>(existing), parts.end());
      // Through a link into the player's own files (or onto the folder itself).
      if (is_never_touched(joined(place))) return std::nullopt;
    }

    const fs::path dest = local_file(folder_, rel);
    if (existing == parts.size() && kind_behind(dest, last) == Kind::Folder)
      throw std::runtime_error(shown(rel) + ": a folder stands where the manifest lists a file");
    // The download writes the ".part" first: it must not lead out either.
    if (existing + 1 >= parts.size()) {
      const fs::path part = part_path(dest);
      if (look_up(part).link) require_inside(rel, part);
    }
    return place;
  }

  std::string key(const std::vector<std::string>& place, std::string_view suffix = {}) const {
    std::string k = joined(place);
    k += suffix;
    return fold_ ? folded(k) : k;
  }

 private:
  std::string compared(const std::string& text) const { return fold_ ? folded(text) : text; }

  Lookup cached_look_up(const fs::path& p) {
    const auto it = folders_.find(p.native());
    if (it != folders_.end()) return it->second;
    const Lookup l = look_up(p);
    folders_.emplace(p.native(), l);
    return l;
  }

  Kind kind_behind(const fs::path& p, const Lookup& l) const {
    if (!l.link) return l.kind;
    std::string why;
    const auto real = real_path(p, why);
    return real ? look_up(*real).kind : l.kind;
  }

  // The components of `p`'s real place below the game folder; fails naming the entry and
  // the link (`link`, or `p` itself) when it leads elsewhere or can't be followed.
  std::vector<std::string> require_inside(const std::string& rel, const fs::path& p, const fs::path* link = nullptr) {
    const fs::path& named = link ? *link : p;
    std::string why;
    const auto real = real_path(p, why);
    if (!real) throw std::runtime_error(shown(rel) + ": could not follow " + path_to_utf8(named) + ": " + why);
    const auto inside = relative_to_root(path_to_utf8(*real));
    if (!inside) throw std::runtime_error(shown(rel) + ": " + path_to_utf8(named) + " leads outside the game folder");
    return *inside;
  }

  // The game folder may itself be a link: its real place is what "inside" means. Asked only
  // once a link turns up, so a folder without links never depends on the system naming it.
  const std::string& root() {
    if (!root_) {
      std::string why;
      const auto real = real_path(folder_, why);
      if (!real) cannot_examine(folder_, why);
      root_ = compared(path_to_utf8(*real));
    }
    return *root_;
  }

  // Compared as the folder's file system compares names; the components kept as the
  // system spells them, since the writes go there.
  std::optional<std::vector<std::string>> relative_to_root(const std::string& spelled) {
    const char sep = static_cast<char>(fs::path::preferred_separator);
    const std::string compared_real = compared(spelled);
    const std::string& real = compared_real.size() == spelled.size() ? spelled : compared_real;
    if (compared_real == root()) return std::vector<std::string>{};
    std::string prefix = root();
    if (prefix.empty() || prefix.back() != sep) prefix += sep;
    if (compared_real.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = prefix.size();
    while (start <= real.size()) {
      std::size_t end = real.find(sep, start);
      if (end == std::string::npos) end = real.size();
      if (end > start) parts.push_back(real.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }

  const fs::path folder_;
  const bool fold_;
  const bool there_;                 // the game folder exists
  std::optional<std::string> root_;  // its real path, as compared, once asked for
  std::unordered_map<fs::path::string_type, Lookup> folders_;
  std::unordered_set<fs::path::string_type> followed_;  // folder links found to stay inside
};

char swapped_case(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Whether `name` in `folder` is found again with its letter case swapped; none when the
// name tells nothing (no letters, or not there).
std::optional<bool> same_under_swapped_case(const fs::path& folder, const std::string& name) {
  std::string other = name;
  for (char& c : other) c = swapped_case(c);
  if (other == name) return std::nullopt;
  const fs::path a = folder / path_from_utf8(name);
  const fs::path b = folder / path_from_utf8(other);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(a, ec))) return std::nullopt;
  if (!fs::exists(fs::symlink_status(b, ec))) return false;
  // A folder that keeps both names apart holds two files here.
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

std::runtime_error needs_folder(const std::string& file, const std::string& inside) {
  return std::runtime_error("The manifest lists both " + shown(file) + " and " + shown(inside) + ", which needs " +
                            shown(file) + " to be a folder");
}

}  // namespace

bool folder_ignores_case(const fs::path& game_folder) {
  if (const auto answer = same_under_swapped_case(game_folder, GAME_EXE_REL)) return *answer;
  std::error_code ec;
  fs::directory_iterator it(game_folder, ec);
  for (int looked = 0; !ec && it != fs::directory_iterator() && looked < 64; it.increment(ec), ++looked) {
    if (const auto answer = same_under_swapped_case(game_folder, path_to_utf8(it->path().filename())))
      return *answer;
  }
  return ON_WINDOWS;
}

std::vector<ManifestEntry> checked_destinations(const fs::path& game_folder, const std::vector<ManifestEntry>& entries,
                                                bool fold_case) {
  std::vector<ManifestEntry> out;
  for (CheckedDestination& d : checked_places(game_folder, entries, fold_case)) out.push_back(std::move(d.entry));
  return out;
}

std::vector<CheckedDestination> checked_places(const fs::path& game_folder, const std::vector<ManifestEntry>& entries,
                                               bool fold_case) {
  Destinations destinations(game_folder, fold_case);
  std::vector<CheckedDestination> out;
  std::unordered_map<std::string, std::size_t> files;  // key -> index in `entries`
  std::unordered_map<std::string, std::size_t> parts;  // key of a ".part" -> the entry it belongs to
  std::unordered_map<std::string, std::size_t> folders;  // key of a folder an entry needs -> that entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    const std::string rel = entry.path();
    const auto place = destinations.place_of(rel);
    if (!place) continue;
    const std::string key = destinations.key(*place);
    const std::string part_key = destinations.key(*place, ".part");

    if (const auto it = files.find(key); it != files.end()) {
      const ManifestEntry& first = entries[it->second];
      if (first.size() == entry.size() && lower(first.sha256()) == lower(entry.sha256())) continue;
      throw std::runtime_error("The manifest lists " + shown(first.path()) + " and " + shown(rel) +
                               ", one file on this computer, with different contents");
    }
    if (const auto it = parts.find(key); it != parts.end()) {
      const std::string owner = shown(entries[it->second].path());
      throw std::runtime_error("The manifest lists both " + owner + " and " + shown(rel) +
                               ", the temporary file of " + owner);
    }
    if (const auto it = files.find(part_key); it != files.end())
      throw std::runtime_error("The manifest lists both " + shown(rel) + " and " + shown(entries[it->second].path()) +
                               ", the temporary file of " + shown(rel));
    // One name can't be a file for one entry and a folder for another.
    if (const auto it = folders.find(key); it != folders.end())
      throw needs_folder(rel, entries[it->second].path());
    std::vector<std::string> above;
    std::vector<std::string> above_keys;
    for (std::size_t k = 0; k + 1 < place->size(); ++k) {
      above.push_back((*place)[k]);
      above_keys.push_back(destinations.key(above));
      if (const auto it = files.find(above_keys.back()); it != files.end())
        throw needs_folder(entries[it->second].path(), rel);
    }
    files.emplace(key, i);
    parts.emplace(part_key, i);
    for (const std::string& k : above_keys) folders.emplace(k, i);
    out.push_back({entry, joined(*place)});
  }
  return out;
}

}  // namespace gf
