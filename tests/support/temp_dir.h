#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace gf::test {

// A fresh folder below the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with none) an environment variable for the guard's life; the value is
// UTF-8. On Windows the C runtime can't hold an empty variable: an empty value unsets it.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& path, const std::string& content);  // creates parents
std::string read_file(const std::filesystem::path& path);
// A text file the program writes with the system's line ends (CRLF on Windows), read with
// LF ones, so one expected text serves every system.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace gf::test
