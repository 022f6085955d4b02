#include "state/run_lock.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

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

[[noreturn]] void fail(const fs::path& file, const std::error_code& ec) {
  throw std::runtime_error("Could not lock " + path_to_utf8(file) + ": " + ec.message());
}

}  // namespace

fs::path folder_lock_file(const fs::path& settings_dir, const fs::path& folder) {
  return settings_dir / "locks" / (hash_hex(folder_key(folder)) + ".lock");
}

std::string folder_busy_message(const fs::path& folder) {
  return "Another patcher is updating this folder:\n\n" + path_to_utf8(folder) +
         "\n\nWait until it has finished, then try again.";
}

RunLock::RunLock(RunLock&& other) noexcept
    : handle_(std::exchange(other.handle_, NONE)), folder_(std::exchange(other.folder_, NONE)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, NONE);
    folder_ = std::exchange(other.folder_, NONE);
  }
  return *this;
}

RunLock::~RunLock() { release(); }

#ifdef _WIN32

// A byte-range lock on a handle every other program may share: a virus scanner opening the
// file can't pass for a patcher. It is the handle's own, so a second handle in the same
// process is refused as well, and Windows drops it when the process ends.
std::optional<RunLock> try_lock_folder(const fs::path& settings_dir, const fs::path& folder) {
  const fs::path file = folder_lock_file(settings_dir, folder);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) fail(file, ec);
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return std::nullopt;
    fail(file, std::error_code(static_cast<int>(error), std::system_category()));
  }
  RunLock lock(h);  // closed on every way out
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = GetLastError();
    CloseHandle(std::exchange(lock.handle_, RunLock::NONE));
    if (error == ERROR_LOCK_VIOLATION) return std::nullopt;
    fail(file, std::error_code(static_cast<int>(error), std::system_category()));
  }
  // The folder's own lock: a name in the system's global namespace made of the volume and
  // the file ID, the same whoever asks and however the folder is spelled. Creating it
  // exclusively is the lock; another user's is refused to us (access denied), ours is
  // found existing.
  HANDLE dir = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return lock;  // no folder yet: nothing to write into either
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(dir, &info) != 0;
  const DWORD info_error = GetLastError();
  CloseHandle(dir);
  if (!known) fail(folder, std::error_code(static_cast<int>(info_error), std::system_category()));
  wchar_t name[96];
  swprintf(name, sizeof name / sizeof name[0], L"Global\\GlenFallowPatcher-%08lx-%08lx%08lx",
           static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
           static_cast<unsigned long>(info.nFileIndexLow));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  const DWORD error = GetLastError();
  if (!mutex) {
    if (error == ERROR_ACCESS_DENIED) return std::nullopt;
    fail(folder, std::error_code(static_cast<int>(error), std::system_category()));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::nullopt;
  }
  lock.folder_ = mutex;
  return lock;
}

void RunLock::release() noexcept {
  if (folder_ != NONE) CloseHandle(std::exchange(folder_, NONE));
  if (handle_ == NONE) return;
  // Unlocked before closing: Windows frees the lock of a closed handle only in its own time.
  OVERLAPPED at{};
  UnlockFileEx(handle_, 0, 1, 0, &at);
  CloseHandle(handle_);
  handle_ = NONE;
}

#else

// flock, not fcntl: an fcntl lock belongs to the process, which would let a second run in
// the same process through and drop the lock when any descriptor of the file is closed.
std::optional<RunLock> try_lock_folder(const fs::path& settings_dir, const fs::path& folder) {
  const fs::path file = folder_lock_file(settings_dir, folder);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) fail(file, ec);
  int fd;
  do fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(file, std::error_code(errno, std::generic_category()));
  RunLock lock(fd);  // closed on every way out
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail(file, std::error_code(errno, std::generic_category()));
  }
  // The folder's own lock, on a handle of the folder itself: the same folder whoever opens
  // it and by whatever path, and nothing written into it.
  int dir;
  do dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (dir < 0 && errno == EINTR);
  if (dir < 0) {
    if (errno == ENOENT) return lock;  // no folder yet: nothing to write into either
    fail(folder, std::error_code(errno, std::generic_category()));
  }
  lock.folder_ = dir;
  do rc = ::flock(dir, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail(folder, std::error_code(errno, std::generic_category()));
  }
  return lock;
}

void RunLock::release() noexcept {
  if (folder_ != NONE) ::close(std::exchange(folder_, NONE));
  if (handle_ == NONE) return;
  ::close(handle_);
  handle_ = NONE;
}

#endif

}  // namespace gf
