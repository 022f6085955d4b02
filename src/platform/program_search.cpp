/*
 * Turns a program name into the path of an existing file that can be started. find_program rejects
 * unusable names first, then hands an absolute path straight to the platform's file check, or
 * joins a bare name to each absolute PATH folder until one check succeeds. The Windows and POSIX
 * branches each supply path_entries, is_bare_name and a file check, so the search itself is
 * written once. The environment is read again on every call and nothing is cached, so a changed
 * PATH counts from the next lookup.
 */
#include "platform/program_search.h"

#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

constexpr wchar_t LIST_SEPARATOR = L';';

// An unset variable and an empty one both come back as an empty string.
std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    // On success n leaves out the terminator, so it is below the buffer size. A 300-character
    // value first returns 301, the buffer grows to that, and the second call returns 300.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n counts the terminator; another thread may grow it again
  }
}

bool same_ascii_nocase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// PATHEXT's extensions, in its order, among those CreateProcessW starts by itself. A .bat
// or .cmd would run through cmd.exe, which parses the arguments again by rules of its own
// (& | < > %), so an argument could turn into a command.
std::vector<std::wstring> program_extensions() {
  std::vector<std::wstring> found;
  const std::wstring pathext = environment_variable(L"PATHEXT");
  std::size_t start = 0;
  while (start <= pathext.size()) {
    std::size_t end = pathext.find(LIST_SEPARATOR, start);
    if (end == std::wstring::npos) end = pathext.size();
    const std::wstring ext = pathext.substr(start, end - start);
    if (same_ascii_nocase(ext, L".exe") || same_ascii_nocase(ext, L".com")) found.push_back(ext);
    start = end + 1;
  }
  // Without this, a PATHEXT that is unset or lists neither extension would leave bare names with
  // nothing to try.
  if (found.empty()) found = {L".COM", L".EXE"};
  return found;
}

// Only a listed extension counts: "tool.v2" has the extension ".v2", so it is still tried as
// "tool.v2.exe".
bool has_program_extension(const fs::path& file, const std::vector<std::wstring>& extensions) {
  const std::wstring ext = file.extension().wstring();
  for (const auto& e : extensions)
    if (same_ascii_nocase(ext, e)) return true;
  return false;
}

bool is_file(const fs::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<fs::path> program_in(const fs::path& file, const std::vector<std::wstring>& extensions) {
  if (has_program_extension(file, extensions)) {
    if (is_file(file)) return file;
    return std::nullopt;
  }
  for (const auto& ext : extensions) {
    fs::path candidate = file;
    // += adds to the file name as text; replace_extension would turn "tool.v2" into "tool.exe".
    candidate += ext;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> path_entries() {
  std::vector<fs::path> entries;
  const std::wstring path = environment_variable(L"PATH");
  std::size_t start = 0;
  // <= lets the last entry through, and end + 1 then ends the loop. For "A;;B" the entries end at
  // 1, 2 and 4, the middle one is empty, and start becomes 5, past the size of 4.
  while (start <= path.size()) {
    std::size_t end = path.find(LIST_SEPARATOR, start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    // Windows allows an entry in quotes (a folder with a ';' in its name).
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty()) entries.emplace_back(entry);
    start = end + 1;
  }
  return entries;
}

// The colon matters too: "C:tool" has no slash, yet it names a file relative to drive C's current
// folder.
bool is_bare_name(const std::string& program) {
  return program.find_first_of("/\\:") == std::string::npos;
}

#else

constexpr char LIST_SEPARATOR = ':';

// stat follows symbolic links, so a link to a program passes. A folder is turned down even though
// it may carry execute permission. AT_EACCESS checks with the effective user and group, the ones a
// start would use.
bool is_executable_file(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<fs::path> path_entries() {
  std::vector<fs::path> entries;
  const char* value = std::getenv("PATH");
  const std::string_view path = value ? value : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(LIST_SEPARATOR, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view entry = path.substr(start, end - start);
    if (!entry.empty()) entries.emplace_back(entry);
    start = end + 1;
  }
  return entries;
}

bool is_bare_name(const std::string& program) { return program.find('/') == std::string::npos; }

#endif

}  // namespace

std::optional<fs::path> find_program(const std::string& program) {
  // The system calls take NUL-terminated paths, so a name with a NUL inside would be checked as a
  // shorter one.
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  const fs::path name = path_from_utf8(program);
#ifdef _WIN32
  const std::vector<std::wstring> extensions = program_extensions();
  const auto found_in = [&extensions](const fs::path& file) { return program_in(file, extensions); };
#else
  const auto found_in = [](const fs::path& file) -> std::optional<fs::path> {
    if (is_executable_file(file)) return file;
    return std::nullopt;
  };
#endif
  if (name.is_absolute()) return found_in(name);
  // "." and ".." hold no separator and would pass as bare names, though they mean folders.
  if (!is_bare_name(program) || program == "." || program == "..") return std::nullopt;
  for (const fs::path& dir : path_entries()) {
    if (!dir.is_absolute()) continue;
    if (auto file = found_in(dir / name)) return file;
  }
  return std::nullopt;
}

}  // namespace gf
