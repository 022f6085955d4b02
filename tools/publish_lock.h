#pragma once
// The lock publish holds on a web root for the whole of its work, so two publishes at once
// never both read the same release as the one they replace, nor both swap a folder in.

#include <filesystem>

#include "engine/base/file_lock.h"

namespace gf::tool {

// "{WEBROOT}.publish.lock" beside the web root: publish swaps the web root folder whole, so
// a lock inside it would leave with the old release. It is there while held
// (engine/base/file_lock.h).
std::filesystem::path publish_lock_file(const std::filesystem::path& webroot);

// An exclusive lock the operating system holds until this is destroyed or the process
// ends, however it ends; only someone who may write beside the web root can hold it.
class PublishLock {
 public:
  // Takes the lock at once or throws std::runtime_error: another publish on `webroot`
  // holds it, or the lock file can't be made or isn't a regular file.
  explicit PublishLock(const std::filesystem::path& webroot);
  PublishLock(const PublishLock&) = delete;
  PublishLock& operator=(const PublishLock&) = delete;

 private:
  gf::FileLock lock_;
};

}  // namespace gf::tool
