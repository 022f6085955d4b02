/*
 * Reads file metadata into a FileStamp and says how far its times can be relied on. On Windows an
 * entry is opened first and its fields are read from that one handle; on POSIX a single stat call
 * fills them. stamp_path follows links and reports what kind of entry it met, while stamp_entry
 * works inside a FolderHandle and accepts only a regular file. Kind and `ec` belong together:
 * Absent with `ec` clear means nothing is there, Absent with `ec` set means it couldn't be
 * examined.
 */
#include "engine/base/file_stamp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#endif

namespace gf {

namespace fs = std::filesystem;

// `out` is filled even when the comparison fails, so it describes whatever now stands at the name.
// A different file of equal size and write time still fails, by its ID.
bool stamp_renamed(const FolderHandle& folder, const fs::path& name, const FileStamp& before, FileStamp& out) {
  std::error_code ec;
  if (!stamp_entry(folder, name, out, ec)) return false;
  return out.volume == before.volume && out.file_id == before.file_id && out.file_id_high == before.file_id_high &&
         out.size == before.size && out.mtime_ns == before.mtime_ns;
}

// The system clock, not a steady one: only its values can be compared with file times.
std::int64_t clock_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifdef _WIN32

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// Closes on every return path. Empty is INVALID_HANDLE_VALUE because CreateFileW fails with that,
// not with null. Pass it by reference; two copies would close one handle twice.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// FILETIME ticks (100 ns since 1601) as ns since 1970.
std::int64_t unix_ns(const LARGE_INTEGER& t) { return (t.QuadPart - 116444736000000000LL) * 100; }

// Opened for its attributes alone, which no sharing mode of another program refuses.
StampKind open_for_stamp(const fs::path& path, bool follow, Handle& out, std::error_code& ec) {
  // Without this flag CreateFileW opens no folder, and a folder would come out as an error instead
  // of Other.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  out.h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
  // File means only "opened" here; stamp_handle decides the real kind.
  if (out.h != INVALID_HANDLE_VALUE) return StampKind::File;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    ec = std::error_code(static_cast<int>(error), std::system_category());
  return StampKind::Absent;
}

StampKind stamp_handle(HANDLE h, bool allow_reparse, FileStamp& out, std::error_code& ec) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    ec = last_error();
    return StampKind::Absent;
  }
  // The fields are filled before the kind is judged, so an Other entry still carries its identity.
  out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  out.mtime_ns = unix_ns(basic.LastWriteTime);
  out.ctime_ns = unix_ns(basic.ChangeTime);
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    out.volume = id.VolumeSerialNumber;
    std::uint64_t low = 0, high = 0;
    // Byte 0 is the lowest: bytes 01 02 followed by zeros give 0x0201.
    for (int i = 0; i < 8; ++i) low |= static_cast<std::uint64_t>(id.FileId.Identifier[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) high |= static_cast<std::uint64_t>(id.FileId.Identifier[8 + i]) << (8 * i);
    out.file_id = low;
    out.file_id_high = high;
  } else {
    // For file systems that don't answer FileIdInfo. The ID has 64 bits here and the volume serial
    // number 32, so a stamp from this branch need not equal one from the branch above.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      ec = last_error();
      return StampKind::Absent;
    }
    out.volume = info.dwVolumeSerialNumber;
    out.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.file_id_high = 0;
  }
  // stamp_path allows reparse points because its open has already followed links; stamp_entry
  // doesn't, so a link opened as itself becomes Other.
  if (GetFileType(h) != FILE_TYPE_DISK || standard.Directory ||
      (!allow_reparse && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
    return StampKind::Other;
  return StampKind::File;
}

}  // namespace

StampKind stamp_path(const fs::path& path, FileStamp& out, std::error_code& ec) {
  ec.clear();
  Handle h;
  if (open_for_stamp(path, true, h, ec) == StampKind::Absent) return StampKind::Absent;
  return stamp_handle(h.h, true, out, ec);
}

bool stamp_entry(const FolderHandle& folder, const fs::path& name, FileStamp& out, std::error_code& ec) {
  ec.clear();
  const fs::path full = folder.child(name, ec);
  if (ec) return false;
  Handle h;
  if (open_for_stamp(full, false, h, ec) == StampKind::Absent) {
    // open_for_stamp leaves `ec` clear for a missing file, but false from here must come with a
    // reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  if (stamp_handle(h.h, false, out, ec) == StampKind::File) return true;
  if (!ec) ec = std::make_error_code(std::errc::invalid_argument);
  return false;
}

std::int64_t stamp_granularity_ns(const fs::path& folder) {
  Handle h;
  std::error_code ec;
  if (open_for_stamp(folder, true, h, ec) == StampKind::Absent) return 0;
  // A share's times come from the server's clock.
  FILE_REMOTE_PROTOCOL_INFO remote{};
  // This query succeeds only for a remote handle, so its failure is the normal local case.
  if (GetFileInformationByHandleEx(h.h, FileRemoteProtocolInfo, &remote, sizeof remote)) return 0;
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(h.h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) return 0;
  // 32 ms covers two timer ticks: 2 * 15.6 = 31.2, rounded up.
  const std::wstring fs_name(name);
  // NTFS and ReFS keep a change time in 100 ns; the system time they stamp with moves a
  // timer tick (up to 15.6 ms) at a time.
  if (fs_name == L"NTFS" || fs_name == L"ReFS") return 32'000'000;
  return 0;
}

std::string current_user_id() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string out;
  DWORD size = 0;
  // Asked with no buffer, this call fails but reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID lies inside `buffer`, which must live until the text is made.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      for (const wchar_t* c = text; *c; ++c) out.push_back(static_cast<char>(*c));  // "S-1-5-...": ASCII
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

#else

namespace {

// Widened before multiplying, so a 32-bit time_t can't overflow: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

void fill(const struct stat& st, FileStamp& out) {
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = ns_of(st.st_mtim);
  out.ctime_ns = ns_of(st.st_ctim);
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.file_id = static_cast<std::uint64_t>(st.st_ino);
  out.file_id_high = 0;
}

}  // namespace

StampKind stamp_path(const fs::path& path, FileStamp& out, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) ec = std::error_code(errno, std::generic_category());
    return StampKind::Absent;
  }
  fill(st, out);
  return S_ISREG(st.st_mode) ? StampKind::File : StampKind::Other;
}

bool stamp_entry(const FolderHandle& folder, const fs::path& name, FileStamp& out, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  // Looked up from the open descriptor, so renaming the folder doesn't lead elsewhere. A missing
  // name is an error here, unlike in stamp_path.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  fill(st, out);
  return true;
}

std::int64_t stamp_granularity_ns(const fs::path& folder) {
#ifdef __linux__
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return 0;
  // Where long has 32 bits, a value with the top bit set, such as 0x9123683E, would be negative
  // without the cast and match no case.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x794C7630:  // overlayfs
      break;
    default:
      return 0;  // FAT and exFAT keep no change time; network and FUSE ones stamp by another clock
  }
  // The kernel stamps with its coarse clock, which moves a tick at a time.
  struct timespec tick {};
  // 10 ms is the least tick assumed: a reported 4 ms tick still gives 2 * 10 = 20 ms, and a failed
  // query the same.
  std::int64_t tick_ns = 10'000'000;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0) tick_ns = std::max(tick_ns, ns_of(tick));
  return 2 * tick_ns;
#else
  (void)folder;
  return 0;
#endif
}

// The effective ID, under which files are made and access is checked.
std::string current_user_id() { return std::to_string(static_cast<unsigned long long>(::geteuid())); }

#endif

}  // namespace gf
