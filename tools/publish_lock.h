#pragma once
// The lock publish holds on a web root for the whole of its work, so two publishes at once
// never both read the same release as the one they replace, nor both swap a folder in.

#include <filesystem>

namespace gf::tool {

// "{WEBROOT}.publish.lock" beside the web root: publish swaps the web root folder whole, so
// a lock inside it would leave with the old release. The file stays once made (removing a
// lock file races with the next one to open it); only the lock on it comes and goes.
std::filesystem::path publish_lock_file(const std::filesystem::path& webroot);

// An exclusive lock the operating system holds on the lock file until this is destroyed
// or the process ends, however it ends.
class PublishLock {
 public:
  // Takes the lock at once or throws std::runtime_error: another publish on `webroot`
  // holds it, or the lock file can't be made or isn't a regular file.
  explicit PublishLock(const std::filesystem::path& webroot);
  ~PublishLock();
  PublishLock(const PublishLock&) = delete;
  PublishLock& operator=(const PublishLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace gf::tool
