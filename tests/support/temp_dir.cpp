#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/base/utf8_path.h"
#include "support/links.h"

namespace gf::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("gftest-" + std::to_string(rd()) + std::to_string(attempt));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
#ifdef _WIN32
  // mingw's remove_all takes a junction for a plain folder: it would empty the link's
  // target, and loops for good on a link whose target went first. Links go first, by
  // themselves; one that won't go (Wine can't remove a host link) keeps the folder.
  std::vector<std::filesystem::path> links;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (is_link(it->path())) {
      links.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const auto& link : links)
    if (!RemoveDirectoryW(link.c_str()) && !DeleteFileW(link.c_str())) return;
#endif
  std::filesystem::remove_all(path_, ec);
}

namespace {

#ifdef _WIN32
// Wide calls, so that a non-ASCII value isn't squeezed through the ANSI code page.
std::wstring wide(const std::string& utf8) { return gf::path_from_utf8(utf8).wstring(); }

void put_env(const std::string& name, const std::optional<std::string>& value) {
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}
#endif

}  // namespace

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
#ifdef _WIN32
  if (const wchar_t* old = _wgetenv(wide(name_).c_str())) old_ = gf::path_to_utf8(std::filesystem::path(old));
  put_env(name_, value);
#else
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
#endif
}

EnvGuard::~EnvGuard() {
#ifdef _WIN32
  put_env(name_, old_);
#else
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
#endif
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + gf::path_to_utf8(path));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + gf::path_to_utf8(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_text_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

}  // namespace gf::test
