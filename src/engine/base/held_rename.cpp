#include "engine/base/held_rename.h"

#include <algorithm>
#include <thread>

#include "engine/base/os_files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace gf {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32

HeldForRename::HeldForRename(const FolderHandle& folder, const fs::path& name, std::chrono::milliseconds patience,
                             std::error_code& ec) {
  const auto until = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds wait = 50ms;
  for (;;) {
    // The folder's name is checked to lead to the folder held before each try.
    const fs::path file = folder.child(name, ec);
    if (ec) return;
    // No sharing: while this handle is open nobody else opens the file.
    HANDLE h = CreateFileW(file.c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      ec.clear();
      return;
    }
    const DWORD error = GetLastError();
    ec = std::error_code(static_cast<int>(error), std::system_category());
    const bool held_elsewhere = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                                error == ERROR_LOCK_VIOLATION;
    // Gives up when the next wait would end after the deadline, not once it has passed. With a
    // patience of 1000 ms the tries come at about 0, 50, 150, 350 and 750 ms; the next wait of 800
    // ms would overrun, so the last error is returned then.
    if (!held_elsewhere || std::chrono::steady_clock::now() + wait > until) return;
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, 1000ms);
  }
}

HeldForRename::~HeldForRename() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

void HeldForRename::rename_to(const FolderHandle& to_folder, const fs::path& to, std::error_code& ec) {
  if (!handle_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  // Checked just before the rename: the folder's name still leads to the folder held.
  const fs::path target = to_folder.child(to, ec);
  if (ec) return;
  rename_open_file(handle_, target, false, ec);
  if (ec) return;
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

#else

// Elsewhere an open file never keeps a rename from happening: nothing needs holding.
HeldForRename::HeldForRename(const FolderHandle& folder, const fs::path& name, std::chrono::milliseconds,
                             std::error_code& ec)
    : folder_(&folder), name_(name) {
  const EntryInfo info = folder.look(name, ec);
  if (!ec && info.kind != EntryKind::File) ec = std::make_error_code(std::errc::no_such_file_or_directory);
}

HeldForRename::~HeldForRename() = default;

void HeldForRename::rename_to(const FolderHandle& to_folder, const fs::path& to, std::error_code& ec) {
  const EntryInfo there = to_folder.look(to, ec);
  if (ec) return;
  // rename() would replace a file standing there, so a taken name is reported as file_exists
  // first, matching ReplaceIfExists = FALSE on Windows.
  if (there.kind != EntryKind::Absent) {
    ec = std::make_error_code(std::errc::file_exists);
    return;
  }
  folder_->rename(name_, to_folder, to, ec);
}

#endif

}  // namespace gf
