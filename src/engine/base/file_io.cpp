#include "engine/base/file_io.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/base/utf8_path.h"
#include "engine/base/os_files.h"

namespace gf {

namespace fs = std::filesystem;

FilePtr open_file(const fs::path& path, const char* mode) {
  errno = 0;
#ifdef _WIN32
  const std::string m(mode);
  return FilePtr(_wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str()));
#else
  return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error("Could not " + what + " " + path_to_utf8(path) + ": " +
                           std::strerror(err ? err : EIO));
}

void write_whole(const fs::path& path, const std::string& text) {
  FilePtr f = open_file(path, "wb");
  if (!f) fail("create", path, errno);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0)
    fail("write", path, errno);
  // No fsync: the rename already means a program that dies leaves the old content or the
  // new one, and forcing the disk here would also flush every file the run just wrote
  // (seen to add a third to a patch run's download time).
  errno = 0;
  if (std::fclose(f.release()) != 0) fail("write", path, errno);
}

}  // namespace

void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  prepare_for_replace(to);
  fs::rename(from, to, ec);
}

void replace_file_contents(const fs::path& file, const std::string& text) {
  fs::path temp = file;
  temp += ".tmp";
  try {
    write_whole(temp, text);
    std::error_code ec;
    rename_over(temp, file, ec);
    if (ec) throw std::runtime_error("Could not write " + path_to_utf8(file) + ": " + ec.message());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

}  // namespace gf
