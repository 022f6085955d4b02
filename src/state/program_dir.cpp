/*
 * Asks the system where the running executable lies and where the user's home is. The program's
 * folder is cut from the executable's path, so when that can't be found both come back empty,
 * while the home lookup falls through several sources and ends with some path.
 */
#include "state/program_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace gf {

std::optional<std::filesystem::path> program_dir() {
  const auto exe = program_file();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::filesystem::path> program_file() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that doesn't fit is cut short and n equals the buffer's size, so only a smaller n
    // means a whole path.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // Doubling from 260 ends at 33280, the last size tried, so the loop can't run forever.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
#endif
}

std::filesystem::path home_dir() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile)
    return std::filesystem::path(profile);
  const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
  const wchar_t* rest = _wgetenv(L"HOMEPATH");
  // Joined as text: "C:" and "\Users\ann" give "C:\Users\ann".
  if (drive && rest && *rest) return std::filesystem::path(std::wstring(drive) + rest);
#else
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // Reached when HOME is unset or empty; the entry is in static storage, so its path is copied at
  // once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
#endif
  // No home at all: the working directory is the only place left.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace gf
