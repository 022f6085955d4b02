#pragma once
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace gf {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen that takes the path as it is on every platform (wide on Windows, where a narrow
// name would be read in the ANSI code page). Null on failure, with errno set.
FilePtr open_file(const std::filesystem::path& path, const char* mode);

// Replaces `file` with `text` safely: written in full beside it, then renamed over it in
// one step, so a program that dies leaves the old content or the new, never a mix. The
// folder must exist. Throws std::runtime_error ("Could not write {file}: {reason}").
void replace_file_contents(const std::filesystem::path& file, const std::string& text);

}  // namespace gf
