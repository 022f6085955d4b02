/*
 * Holds off a second publish on the same web root by taking an operating system lock on a file
 * beside it. The constructor tries once and turns each way of failing into an error naming the
 * lock file, so a PublishLock that exists has its lock.
 */
#include "publish_lock.h"

#include <stdexcept>
#include <string>

#include "engine/base/utf8_path.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

std::runtime_error held(const fs::path& webroot, const fs::path& lock) {
  return std::runtime_error("another gfmanifest publish is at work on " + gf::path_to_utf8(webroot) + " (it holds " +
                            gf::path_to_utf8(lock) + "); publish again once it has finished");
}

std::runtime_error unusable(const fs::path& lock, const std::string& why) {
  return std::runtime_error("cannot lock " + gf::path_to_utf8(lock) + ": " + why);
}

}  // namespace

fs::path publish_lock_file(const fs::path& webroot) {
  fs::path lock = webroot;
  // += appends to the last name without a separator: "srv/web" gives "srv/web.publish.lock". A
  // trailing slash would put the file inside the folder, so run_publish strips it first.
  lock += ".publish.lock";
  return lock;
}

PublishLock::PublishLock(const fs::path& webroot) {
  const fs::path file = publish_lock_file(webroot);
  lock_ = gf::FileLock::try_take(file.parent_path(), file.filename());
  switch (lock_.state()) {
    case gf::LockState::Taken: return;
    case gf::LockState::Held: throw held(webroot, file);
    case gf::LockState::NotAFile: throw unusable(file, "it is not a regular file");
    case gf::LockState::NotWritable:
    case gf::LockState::Failed: throw unusable(file, lock_.error().message());
  }
}

}  // namespace gf::tool
