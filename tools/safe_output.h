#pragma once
// Writing the publisher's outputs (a manifest, its signature, a published copy of a client
// file) so that no planted link redirects them and no crash leaves half a file in place.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace gf::tool {

// A new file created exclusively (never opened through a link, never an existing file),
// written through one handle and flushed to disk on close.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();  // a file never committed is closed and removed
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Throws std::runtime_error naming `path` when it exists or can't be created.
  void create(const std::filesystem::path& path);
  void write(const char* data, std::size_t size);  // throws std::runtime_error
  void commit();  // flushed to disk and closed; throws std::runtime_error

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A name beside `file` that nothing uses yet: "{name}.tmp-{random}". Used for temporary
// files and folders that are created exclusively afterwards.
std::filesystem::path fresh_name_beside(const std::filesystem::path& file, const std::string& tag = "tmp");

// The temporary-name prefix of fresh_name_beside for `file`, to recognise leftovers.
std::string temporary_prefix(const std::filesystem::path& file, const std::string& tag = "tmp");

// Replaces `file` with `text`: a fresh temporary file beside it, created exclusively and
// flushed to disk, renamed over it, the folder flushed after. A crash leaves the old file
// or the new one. Throws std::runtime_error ("Could not write {file}: {reason}").
void write_output_file(const std::filesystem::path& file, const std::string& text);

// Flushes a folder's entries (a rename in it) to disk; a no-op where folders can't be opened.
void sync_folder(const std::filesystem::path& dir);

}  // namespace gf::tool
