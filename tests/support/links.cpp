/*
 * Makes and recognises the links the tests plant. On POSIX systems these are plain symbolic links.
 * On Windows a folder link is tried first as a junction written by hand, then, under Wine only, as
 * a host symbolic link made by running /bin/ln. is_reparse_point ties the Windows half together:
 * it answers is_link, confirms a new file link and tells when the host's link has appeared.
 */
#include "support/links.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include "engine/base/utf8_path.h"

namespace gf::test {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// A relative target counts from the link's folder, as in a symbolic link. Left relative, it would
// later be resolved against the current directory by fs::absolute.
fs::path absolute_target(const fs::path& target, const fs::path& link) {
  return target.is_absolute() ? target : link.parent_path() / target;
}

// The attributes are those of the link itself, not of its target. A missing path returns
// INVALID_FILE_ATTRIBUTES, which has every bit set, so it has to be ruled out before the flag is
// tested.
bool is_reparse_point(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine's ntdll exports this function and Windows' own does not.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A mount-point reparse point, laid out as the system reads it: the tag, the data's length,
// then the substitute name ("\??\C:\target") and the print name, each ending in a null.
bool make_junction(const fs::path& target, const fs::path& link) {
  const std::wstring print = fs::absolute(target).lexically_normal().wstring();
  const std::wstring substitute = L"\\??\\" + print;
  // Lengths are in bytes and leave out the ending null. For C:\t the print name is 4 characters, 8
  // bytes, and the substitute name 8 characters, 16 bytes.
  const auto sub_bytes = static_cast<std::uint16_t>(substitute.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<std::uint16_t>(print.size() * sizeof(wchar_t));
  constexpr std::size_t HEADER = 8, NAMES = 8;
  // The zero fill supplies both ending nulls. With C:\t the size is 8 + 8 + 16 + 2 + 8 + 2 = 44
  // bytes.
  std::vector<unsigned char> buffer(HEADER + NAMES + sub_bytes + 2 + print_bytes + 2, 0);
  const auto put16 = [&buffer](std::size_t at, std::uint16_t v) { std::memcpy(&buffer[at], &v, sizeof v); };
  const std::uint32_t MOUNT_POINT_TAG = 0xA0000003;
  std::memcpy(&buffer[0], &MOUNT_POINT_TAG, sizeof MOUNT_POINT_TAG);
  // The data length leaves out the 8-byte header: 36 in the C:\t example.
  put16(4, static_cast<std::uint16_t>(buffer.size() - HEADER));
  // Name offsets count from the end of the 16 fixed bytes, so the substitute name is at 0 and the
  // print name just past its null, at 18 in the example.
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<std::uint16_t>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(&buffer[HEADER + NAMES], substitute.data(), sub_bytes);
  std::memcpy(&buffer[HEADER + NAMES + sub_bytes + 2], print.data(), print_bytes);

  // The reparse data is set on an existing empty folder, so that comes first. If something already
  // has the link's name this fails and leaves it alone.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a folder at all, and the reparse flag opens the folder
  // itself instead of following it.
  const HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool made = false;
  if (h != INVALID_HANDLE_VALUE) {
    DWORD returned = 0;
    made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                           &returned, nullptr) != 0;
    CloseHandle(h);
  }
  // A plain folder left behind could pass for the link's target and would block the host link
  // tried next.
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// Wine runs host programs too: /bin/ln makes the link on the host's file system.
bool make_host_link(const fs::path& target, const fs::path& link) {
  using UnixName = char* (*)(const wchar_t*);
  // Through void(*)(): the one function type a looked-up address may be cast from freely.
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  const auto host = [unix_name](const fs::path& p) {
    char* name = unix_name(fs::absolute(p).wstring().c_str());
    std::string out = name ? name : "";
    // Wine allocates the name on the process heap and leaves freeing it to the caller.
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return out;
  };
  const std::string from = host(target), to = host(link);
  if (from.empty() || to.empty()) return false;
  const auto quoted = [](const std::string& s) { return L"\"" + gf::path_from_utf8(s).wstring() + L"\""; };
  std::wstring command = L"/bin/ln -s " + quoted(from) + L" " + quoted(to);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Wine neither waits for a host program nor hands back its exit code: look for the link
  // until it is there.
  for (int i = 0; i < 200; ++i) {
    // 200 looks, 50 ms apart, give the link about ten seconds to appear.
    if (is_reparse_point(link)) return true;
    Sleep(50);
  }
  return false;
}

#endif

}  // namespace

bool links_are_removable() {
#ifdef _WIN32
  return !running_under_wine();
#else
  return true;
#endif
}

bool is_link(const fs::path& p) {
#ifdef _WIN32
  return is_reparse_point(p);
#else
  std::error_code ec;
  // A missing path gives the status not_found, so the answer is false and nothing is thrown.
  return fs::is_symlink(fs::symlink_status(p, ec));
#endif
}

bool make_folder_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  // An error here isn't checked: without the parent folder, making the link fails and reports it.
  fs::create_directories(link.parent_path(), ec);
#ifdef _WIN32
  const fs::path to = absolute_target(target, link);
  if (make_junction(to, link)) return true;
  return running_under_wine() && make_host_link(to, link);
#else
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

bool make_file_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
#ifdef _WIN32
  if (running_under_wine()) return false;
  fs::create_symlink(absolute_target(target, link), link, ec);
  // Success is believed only once the link really shows as a reparse point.
  return !ec && is_reparse_point(link);
#else
  fs::create_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace gf::test
