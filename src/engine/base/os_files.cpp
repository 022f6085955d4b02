#include "engine/base/os_files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace gf {

#ifdef _WIN32

void prepare_for_replace(const std::filesystem::path& dest) {
  const DWORD attributes = GetFileAttributesW(dest.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return;
  SetFileAttributesW(dest.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

std::string replace_failure_text(const std::filesystem::path& dest, const std::error_code& ec) {
  std::error_code ignored;
  if (std::filesystem::is_directory(dest, ignored)) return "a folder of that name is in the way (" + ec.message() + ")";
  // MSVC reports Windows error codes; MinGW's library may map them to errno values.
  const bool system = ec.category() == std::system_category();
  const bool in_use = (system && (ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION ||
                                  ec.value() == ERROR_ACCESS_DENIED)) ||
                      ec == std::errc::permission_denied || ec == std::errc::device_or_resource_busy;
  if (in_use)
    return "the file is in use by another program (" + ec.message() +
           "). Close the game and try again.";
  return ec.message();
}

#else

void prepare_for_replace(const std::filesystem::path&) {}

std::string replace_failure_text(const std::filesystem::path&, const std::error_code& ec) { return ec.message(); }

#endif

}  // namespace gf
