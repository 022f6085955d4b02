#include "state/run_lock.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/base/constants.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

// The folder as every patcher on this computer names it, however it was typed: absolute,
// without "." and ".." or a trailing separator; on Windows in one letter case, as its file
// systems ignore case; elsewhere through its symbolic links.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
#ifdef _WIN32
  // fs::absolute leaves a path that is already absolute as it was typed: "." and "..",
  // forward slashes and doubled separators go here.
  absolute = absolute.lexically_normal();
  absolute.make_preferred();
  std::wstring text = absolute.native();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  if (!text.empty()) {
    std::wstring upper(text.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()),
                                upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (n == static_cast<int>(text.size())) text = std::move(upper);
  }
  return path_to_utf8(fs::path(text));
#else
  fs::path real = fs::weakly_canonical(absolute, ec);
  if (ec) real = absolute.lexically_normal();
  std::string text = real.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
#endif
}

// FNV-1a, 64 bits: a file name per folder, not a secret.
std::string hash_hex(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* const HEX = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = HEX[h & 0xf];
  return out;
}

}  // namespace

fs::path folder_lock_file(const fs::path& settings_dir, const fs::path& folder) {
  return settings_dir / "locks" / (hash_hex(folder_key(folder)) + ".lock");
}

std::string folder_busy_message(const fs::path& folder) {
  return "Another patcher is updating this folder:\n\n" + path_to_utf8(folder) +
         "\n\nWait until it has finished, then try again.";
}

namespace {

bool no_such_folder(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.value() == ERROR_PATH_NOT_FOUND || ec.value() == ERROR_FILE_NOT_FOUND) return true;
#endif
  return ec == std::errc::no_such_file_or_directory;
}

[[noreturn]] void fail(const FileLock& lock) {
  throw std::runtime_error("Could not lock " + path_to_utf8(lock.file()) + ": " +
                           (lock.state() == LockState::NotAFile ? "it is not a regular file" : lock.error().message()));
}

}  // namespace

std::optional<RunLock> try_lock_folder(const fs::path& settings_dir, const fs::path& folder) {
  return try_lock_folder(settings_dir, folder, folder, RUN_LOCK_FILE);
}

std::optional<RunLock> try_lock_folder(const fs::path& settings_dir, const fs::path& key, const fs::path& folder,
                                       const char* lock_name) {
  const fs::path file = folder_lock_file(settings_dir, key);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("Could not lock " + path_to_utf8(file) + ": " + ec.message());
  RunLock lock;
  lock.user_ = FileLock::try_take(file.parent_path(), file.filename());
  if (lock.user_.state() == LockState::Held) return std::nullopt;
  if (!lock.user_.taken()) fail(lock.user_);
  FileLock own = FileLock::try_take(folder, lock_name);
  switch (own.state()) {
    case LockState::Taken:
      lock.folder_ = std::move(own);
      break;
    case LockState::Held:
      return std::nullopt;
    case LockState::NotWritable:
      break;  // a run that can change nothing here keeps nobody out
    case LockState::NotAFile:
      fail(own);
    case LockState::Failed:
      if (!no_such_folder(own.error())) fail(own);
      break;  // no folder yet: nothing to write into either
  }
  return lock;
}

}  // namespace gf
