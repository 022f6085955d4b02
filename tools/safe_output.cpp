/*
 * Writes files so that a failure is reported and a half-written one doesn't linger. NewFile is
 * used in order: create makes a file that must not exist yet, write appends to it, commit flushes
 * and closes it; destroyed before commit, it deletes what it made. The open handle marks that
 * ownership. The free functions supply temporary names beside a target, flush a folder's entries
 * to disk, and replace a file's whole contents.
 */
#include "safe_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
  throw std::runtime_error("Could not " + what + " " + gf::path_to_utf8(path) + ": " + ec.message());
}

// Must be called right after the failing call, before another system call overwrites the error.
std::error_code last_error() {
#ifdef _WIN32
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  return std::error_code(errno, std::generic_category());
#endif
}

}  // namespace

NewFile::~NewFile() {
  // Never committed: the file is ours alone and half written.
#ifdef _WIN32
  if (!handle_) return;
  // Closed before the removal below: the file was opened without sharing, so Windows would refuse
  // to delete it while the handle is open.
  CloseHandle(static_cast<HANDLE>(handle_));
#else
  if (fd_ < 0) return;
  ::close(fd_);
#endif
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void NewFile::create(const fs::path& path) {
  path_ = path;
#ifdef _WIN32
  // CREATE_NEW fails on anything already there, a link included, which is not followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("create", path, last_error());
  // Set only after creation succeeded, so when the name was already taken the destructor leaves
  // that other file alone.
  handle_ = h;
#else
  // O_EXCL fails on anything already there, a dangling link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", path, last_error());
  fd_ = fd;
#endif
}

void NewFile::write(const char* data, std::size_t size) {
#ifdef _WIN32
  while (size > 0) {
    // WriteFile takes a 32-bit count, so the size is capped at 1 GiB before the cast; 5 GiB cast
    // directly would become 1 GiB, and 4 GiB would become 0. A 3 GiB buffer goes out in at least
    // three rounds.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), data, piece, &written, nullptr) || written == 0)
      fail("write", path_, last_error());
    data += written;
    size -= written;
  }
#else
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    // Interrupted before anything was written: the same bytes are tried again. A short write
    // instead advances data and loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so a plain I/O error is reported in its place.
    if (n <= 0) fail("write", path_, n < 0 ? last_error() : std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
#endif
}

void NewFile::commit() {
#ifdef _WIN32
  HANDLE h = static_cast<HANDLE>(handle_);
  // Ownership ends here: from now on the destructor neither closes nor removes the file.
  handle_ = nullptr;
  const bool flushed = FlushFileBuffers(h) != 0;
  const std::error_code ec = last_error();
  const bool closed = CloseHandle(h) != 0;
  if (!flushed) fail("write", path_, ec);
  if (!closed) fail("write", path_, last_error());
#else
  const int fd = fd_;
  fd_ = -1;
  const bool flushed = ::fsync(fd) == 0;
  // Taken before close can overwrite errno; it is used only when the flush failed, and that
  // failure is reported ahead of one from close.
  const std::error_code ec = last_error();
  const bool closed = ::close(fd) == 0;
  if (!flushed) fail("write", path_, ec);
  if (!closed) fail("write", path_, last_error());
#endif
}

// For out/manifest.json and tag "tmp" this gives "manifest.json.tmp-", the fixed part by which
// such names can be recognized.
std::string temporary_prefix(const fs::path& file, const std::string& tag) {
  return gf::path_to_utf8(file.filename()) + "." + tag + "-";
}

fs::path fresh_name_beside(const fs::path& file, const std::string& tag) {
  static std::random_device device;
  static std::mt19937_64 generator(device());
  // Sixteen hex digits, zero-padded, and the terminating null. Nothing checks that the name is
  // free; creating it with NewFile fails if it is taken.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
  return file.parent_path() / gf::path_from_utf8(temporary_prefix(file, tag) + suffix);
}

void sync_folder(const fs::path& dir) {
#ifndef _WIN32
  // A bare file name has an empty parent path, which means the current folder. Flushing is best
  // effort: a folder that can't be opened is skipped silently.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#else
  (void)dir;  // NTFS journals the rename itself
#endif
}

void write_output_file(const fs::path& file, const std::string& text) {
  // The program's one safe writer: a fresh temporary name, no link followed, flushed, one
  // rename, the folder flushed after.
  gf::replace_file_contents(file, text);
}

}  // namespace gf::tool
