#pragma once
// A file read through one handle opened without following a link and without blocking: a
// copy that something swapped for a link, a FIFO or a device is refused at once, never
// followed, waited on or read forever.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace gf {

class RegularFileReader {
 public:
  RegularFileReader() = default;
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  // Opens the regular file at `path`. False, with error() telling why, for a link, a
  // folder, a FIFO, a device, or a file that can't be opened.
  bool open(const std::filesystem::path& path);
  bool is_open() const;
  // The size the file had when it was opened: nothing past it is ever read, so a file
  // that grows meanwhile is still read to an end.
  std::uint64_t size() const { return size_; }
  // Reads exactly `n` bytes from `offset`. False when they aren't all there (the file
  // shrank, or `offset + n` passes size()) or reading failed.
  bool read_at(std::uint64_t offset, char* data, std::size_t n);
  const std::error_code& error() const { return error_; }
  // Lets the file go (Windows keeps a file's name taken while a handle to it is open).
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE, null when closed
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  std::error_code error_;
};

}  // namespace gf
