#pragma once
// A file on its way into the game folder or the installation, held through one handle from
// its check to its rename: opened without following a link or waiting on a FIFO, taken only
// when it is a regular file of one link that this user alone may write, read through that
// handle, and renamed only while its name still holds that very file. Whatever is swapped
// in at the name meanwhile (another file, a link, a second name of someone else's file) is
// never what lands.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/base/folder_handle.h"

namespace gf {

class InboundFile {
 public:
  InboundFile() = default;
  ~InboundFile();
  InboundFile(const InboundFile&) = delete;
  InboundFile& operator=(const InboundFile&) = delete;

  // Opens `name` in `folder` (which must stay open while this is). False, with refusal()
  // telling why in a few words, for anything but a regular file of one link that is ours.
  bool open(const FolderHandle& folder, const std::filesystem::path& name);
  const std::string& refusal() const { return refusal_; }
  // The file could not be opened because something else holds it for a moment (a virus
  // scanner reading a file just written, on Windows): worth another try, not a refusal.
  bool busy() const { return busy_; }
  std::uint64_t size() const { return size_; }
  const FileId& id() const { return id_; }
  // Up to `n` bytes at `offset` through the handle; `got` 0 at the end.
  bool read_at(std::uint64_t offset, char* data, std::size_t n, std::size_t& got);
  // Gives the file `mode` (POSIX; nothing on Windows) through its handle.
  void take_mode(unsigned mode);
  // Renames the file over `to` in `to_folder`, once its own name is found to hold it still.
  // swapped() tells a name that no longer held it (nothing of ours was moved then, or what
  // was moved has been removed from `to` again).
  void move_to(const FolderHandle& to_folder, const std::filesystem::path& to, std::error_code& ec);
  bool swapped() const { return swapped_; }
  bool is_open() const;
  void close();

 private:
  const FolderHandle* folder_ = nullptr;
  std::filesystem::path name_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::uint64_t size_ = 0;
  FileId id_;
  std::string refusal_;
  bool swapped_ = false;
  bool busy_ = false;
};

// 0666 less the process's umask (POSIX); 0666 elsewhere. Read without changing the umask.
unsigned default_file_mode();

}  // namespace gf
