#pragma once
// An exclusive lock between processes (and between two holders in one process), held by
// the operating system until it is released or its process ends, however that ends.
//
// It is a file `name` made in `folder` and opened for writing, so only someone who may
// write in that folder can hold it: a user who can merely read a game folder can't keep
// its patcher out. On POSIX the file is made readable and writable by its maker alone and
// locked with flock; on Windows it is made exclusively, shared with nobody while held, and
// deleted when closed. Either way it goes when the lock is released; one left behind by a
// computer that went down is taken over by the next holder.
#include <filesystem>
#include <system_error>

namespace gf {

enum class LockState {
  Taken,
  Held,         // another holder has it
  NotWritable,  // this user can't make the file there (no write access, a read-only disk)
  NotAFile,     // a link, a folder or another entry that is no plain file stands at the name
  Failed,       // error() says why: no such folder, ...
};

class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Once, at once. `folder` is followed if it is a link (the caller named it); `name` in it
  // never is.
  static FileLock try_take(const std::filesystem::path& folder, const std::filesystem::path& name);
  // Waits while another holds it.
  static FileLock take(const std::filesystem::path& folder, const std::filesystem::path& name);

  LockState state() const { return state_; }
  bool taken() const { return state_ == LockState::Taken; }
  const std::error_code& error() const { return error_; }
  // The lock file, for messages.
  const std::filesystem::path& file() const { return file_; }

  // Removes the file and lets the lock go; nothing when not taken.
  void release() noexcept;

 private:
  static FileLock attempt(const std::filesystem::path& folder, const std::filesystem::path& name, bool wait);

  LockState state_ = LockState::Failed;
  std::error_code error_;
  std::filesystem::path file_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int dir_ = -1;
  int fd_ = -1;
  std::filesystem::path name_;
#endif
};

}  // namespace gf
