#pragma once
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace gf {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen that takes the path as it is on every platform (wide on Windows, where a narrow
// name would be read in the ANSI code page). Null on failure, with errno set.
FilePtr open_file(const std::filesystem::path& path, const char* mode);

// A file written through one unbuffered handle that never goes through a link: a
// transfer's ".part", which must not write wherever a planted link points. open() fails on
// a link (not followed), a folder or anything else that isn't a regular file.
class NoFollowFile {
 public:
  NoFollowFile() = default;
  ~NoFollowFile();  // closes, errors ignored
  NoFollowFile(const NoFollowFile&) = delete;
  NoFollowFile& operator=(const NoFollowFile&) = delete;

  // Creates the file or opens it, at its end with `append`, emptied without. False on
  // failure, with error() telling why.
  bool open(const std::filesystem::path& path, bool append);
  bool write(const char* data, std::size_t size);
  bool close();  // true when open and closed cleanly
  bool is_open() const;
  const std::error_code& error() const { return error_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE, null when closed
#else
  int fd_ = -1;
#endif
  std::error_code error_;
};

// Renames `from` over `to` in one step (rename(2); MoveFileExW with REPLACE_EXISTING on
// Windows). A read-only `to` is replaced as well, as rename(2) does: Windows refuses to
// rename over a file with the read-only attribute, so that attribute is cleared first
// (and set again when the rename still fails).
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Replaces `file` with `text` safely: written in full beside it, then renamed over it in
// one step, so a program that dies leaves the old content or the new, never a mix. The
// folder must exist. Throws std::runtime_error ("Could not write {file}: {reason}").
void replace_file_contents(const std::filesystem::path& file, const std::string& text);

}  // namespace gf
