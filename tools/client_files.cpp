/*
 * Lists the files of a client folder and reads them while hashing, refusing links and special
 * files at both stages. The listing looks at names only, so reading checks again on open handles:
 * the folder may have changed in between. read_client_file goes down the path one folder at a
 * time, hashes the blocks and compares the file's state before and after. read_client_files
 * spreads those reads over threads that share an index counter and a failure flag. lies_within
 * stands apart and answers whether one path is inside another.
 */
#include "client_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"
#include "path_checks.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error(shown(path) + ": " + why);
}

// Gives "a/b.txt" as "a" and "b.txt", and a path without a slash as a single part. The result is
// never empty, which read_client_file needs for parts.back().
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(path.substr(start, slash - start));
  parts.push_back(path.substr(start));
  return parts;
}

const char* const LINK_ON_THE_WAY = "a folder on its path is now a link or no folder; not followed";
const char* const NOT_REGULAR = "is not a regular file (a pipe, socket or device); not read";
const char* const CHANGED = "changed while it was read; build again once nothing writes to the client folder";

#ifdef _WIN32

// Closes the handle on every way out, including when refuse throws. A copy would close the same
// handle twice.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

FileRead read_open_file(HANDLE h, const std::string& path, std::vector<char>& buffer, const BlockSink& sink) {
  BY_HANDLE_FILE_INFORMATION before{};
  if (!GetFileInformationByHandle(h, &before))
    refuse(path, std::error_code(static_cast<int>(GetLastError()), std::system_category()).message());
  // The caller opens links as themselves, so a link shows up here by its reparse attribute instead
  // of being read through.
  if (GetFileType(h) != FILE_TYPE_DISK ||
      (before.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    refuse(path, (before.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "is a link; not followed" : NOT_REGULAR);
  // Windows reports the size in two 32-bit halves: high 1 and low 5 make 4294967301.
  const std::uint64_t size = (static_cast<std::uint64_t>(before.nFileSizeHigh) << 32) | before.nFileSizeLow;
  gf::Sha256 sha;
  std::uint64_t read_bytes = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      refuse(path, std::error_code(static_cast<int>(GetLastError()), std::system_category()).message());
    if (got == 0) break;
    sha.update(buffer.data(), got);
    if (sink) sink(buffer.data(), got);
    read_bytes += got;
  }
  // Asks the same handle again. The byte count is compared too, because a read that ended early
  // could leave size and time unchanged.
  BY_HANDLE_FILE_INFORMATION after{};
  if (!GetFileInformationByHandle(h, &after) || read_bytes != size ||
      after.nFileSizeHigh != before.nFileSizeHigh || after.nFileSizeLow != before.nFileSizeLow ||
      after.ftLastWriteTime.dwLowDateTime != before.ftLastWriteTime.dwLowDateTime ||
      after.ftLastWriteTime.dwHighDateTime != before.ftLastWriteTime.dwHighDateTime)
    refuse(path, CHANGED);
  return {size, sha.hex_digest()};
}

#else

// Closes the descriptor at scope end; -1 means none is held. The path walk swaps the numbers
// between two of these, so each is still closed once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Includes the nanoseconds, so a rewrite of equal length within the same second can still be
// noticed.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino;
}

#endif

}  // namespace

// Climbs from inner towards the root and asks at each step whether that folder is outer. For inner
// /c/x/new.json and outer /c it tries /c/x/new.json, /c/x and then /c, which matches. A path that
// can't be resolved counts as outside.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) return false;
  for (;;) {
    // Kept apart from ec and ignored: a part that doesn't exist yet can't be compared, and the
    // climb must go on to its parent.
    std::error_code eq;
    if (fs::equivalent(p, outer, eq)) return true;
    // The parent of a root is the root itself, so without this stop the loop would never end.
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

ClientListing list_client(const fs::path& root, const std::vector<std::string>& leave_out,
                          const std::vector<std::string>& leave_out_prefixes) {
  ClientListing listing;
  std::error_code ec;
  // Links to folders are not followed (the walk stays inside the client folder); every
  // link is reported below, never silently passed over.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  const fs::recursive_directory_iterator end;
  // After a failed increment the iterator equals end, so an unreadable folder looks like a
  // finished walk. The test of ec after the loop is what tells them apart.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    // Asks about the link itself. With a status that follows links, a link to a folder would count
    // as a folder and be skipped below without being reported.
    const fs::file_status st = e.symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    // Purely textual, so no link is resolved: root/data/a.bin becomes data/a.bin, with "/" on
    // every platform.
    const std::string path = gf::path_to_utf8(e.path().lexically_relative(root).generic_u8string());
    // Left-out paths are dropped before the link and file type tests, so they are never reported
    // as refused.
    if (std::find(leave_out.begin(), leave_out.end(), path) != leave_out.end()) continue;
    if (std::any_of(leave_out_prefixes.begin(), leave_out_prefixes.end(),
                    [&](const std::string& p) { return path.starts_with(p); }))
      continue;
    if (fs::is_symlink(st)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(e.path(), link_ec);
      listing.refused.push_back(shown(path) + ": is a link" +
                                (link_ec ? std::string() : " to " + shown(gf::path_to_utf8(target))) +
                                "; links are not published: put the file itself in the client folder or "
                                "take the link out");
    } else if (fs::is_regular_file(st)) {
      listing.files.push_back({path, e.path()});
    } else {
      listing.refused.push_back(shown(path) + ": " + NOT_REGULAR);
    }
  }
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(root) + ": " + ec.message());
  // The walk's order is unspecified; sorting makes the same folder give the same list each time.
  std::sort(listing.files.begin(), listing.files.end(),
            [](const ClientFile& x, const ClientFile& y) { return x.path < y.path; });
  return listing;
}

FileRead read_client_file(const fs::path& root, const std::string& path, std::vector<char>& buffer,
                          const BlockSink& sink) {
  // Grown once and then kept, so a caller reading many files can pass the same buffer again.
  if (buffer.size() < gf::CHUNK) buffer.resize(gf::CHUNK);
  const std::vector<std::string> parts = split(path);
#ifdef _WIN32
  // Each folder on the way is held open without delete sharing, so none can be renamed
  // or swapped for a link while the file is read; links are opened as themselves.
  std::vector<Handle> folders(parts.size());
  fs::path at = root;
  // Stops before the last part, which is the file and is opened differently.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= gf::path_from_utf8(parts[i]);
    folders[i].h = CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (folders[i].h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folders[i].h, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      refuse(path, LINK_ON_THE_WAY);
  }
  at /= gf::path_from_utf8(parts.back());
  // No write sharing: nothing changes the file while it is read.
  Handle file;
  file.h = CreateFileW(at.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file.h == INVALID_HANDLE_VALUE)
    refuse(path, std::error_code(static_cast<int>(GetLastError()), std::system_category()).message());
  return read_open_file(file.h, path, buffer, sink);
#else
  // Each part is opened relative to the descriptor of the folder before it, so renaming or
  // replacing a folder already passed can't redirect the walk.
  Fd dir;
  // No O_NOFOLLOW here: the client folder itself may be given as a link, only the steps below it
  // may not.
  dir.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) throw std::runtime_error("cannot read " + gf::path_to_utf8(root) + ": " + std::strerror(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next;
    next.fd = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) refuse(path, LINK_ON_THE_WAY);
      refuse(path, std::strerror(errno));
    }
    // dir moves one level down, and next, now holding the parent, closes it at the end of this
    // pass.
    std::swap(dir.fd, next.fd);
  }
  // O_NOFOLLOW: a link fails (ELOOP) instead of being read through. O_NONBLOCK: a FIFO
  // opens at once (and is refused below) instead of waiting for a writer for ever.
  Fd file;
  file.fd = ::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    if (errno == ELOOP) refuse(path, "is now a link; not followed");
    refuse(path, std::strerror(errno));
  }
  struct stat before {};
  // Asks the open descriptor, not the name, so the answer is about the very file that is read
  // below.
  if (::fstat(file.fd, &before) != 0) refuse(path, std::strerror(errno));
  if (!S_ISREG(before.st_mode)) refuse(path, NOT_REGULAR);
  gf::Sha256 sha;
  std::uint64_t read_bytes = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(path, std::strerror(errno));
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    if (sink) sink(buffer.data(), static_cast<std::size_t>(n));
    read_bytes += static_cast<std::uint64_t>(n);
  }
  struct stat after {};
  if (::fstat(file.fd, &after) != 0 || !same_state(before, after) ||
      read_bytes != static_cast<std::uint64_t>(before.st_size))
    refuse(path, CHANGED);
  return {static_cast<std::uint64_t>(before.st_size), sha.hex_digest()};
#endif
}

// The calling thread works alongside the extra threads. After a failure no new files are started,
// but those already under way finish, so several errors may be recorded.
std::vector<FileRead> read_client_files(const fs::path& root, const std::vector<ClientFile>& files,
                                        const std::function<void(std::size_t)>& on_done) {
  std::vector<FileRead> results(files.size());
  std::vector<std::exception_ptr> errors(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::vector<char> buffer;
    // next++ gives each index to exactly one worker, which is why results and errors can be
    // written without a lock.
    for (std::size_t i; !failed && (i = next++) < files.size();) {
      try {
        results[i] = read_client_file(root, files[i].path, buffer);
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
      // Runs after a failed file too, and on several threads at once. It must not throw: it is
      // outside the try, and an exception leaving a thread function ends the process.
      if (on_done) on_done(i);
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. With 8 cores and 3 files there are 3
  // workers: two threads and the caller.
  const unsigned workers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size()));
  {
    // The jthreads join when this block ends, so errors and results are read only after all
    // workers have stopped.
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return results;
}

}  // namespace gf::tool
