// gfmanifest keygen: makes the publisher's signing key and prints its public half.

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "commands.h"
#include "command_support.h"
#include "engine/base/utf8_path.h"
#include "signing_key.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

// Creates `file` readable and writable by its owner alone and writes `text` into it. Never
// replaces anything: an existing file (or link) is an error, and the old key stays.
void write_new_private_file(const fs::path& file, const std::string& text) {
  const std::string shown_name = gf::path_to_utf8(file);
  const auto exists = [&] {
    return std::runtime_error(shown_name + " already exists; gfmanifest never overwrites a key file");
  };
#ifdef _WIN32
  // A protected DACL granting the owner alone full access; nothing inherited from the folder.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
    throw std::runtime_error("cannot create " + shown_name + ": no security descriptor");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) throw exists();
    throw std::runtime_error("cannot create " + shown_name + ": " + std::system_category().message(error));
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  CloseHandle(h);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw exists();
    throw std::runtime_error("cannot create " + shown_name + ": " + std::strerror(errno));
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
#endif
  if (!ok) {
    std::error_code ec;
    fs::remove(file, ec);  // ours, just created: no half-written key is left behind
    throw std::runtime_error("cannot write " + shown_name);
  }
}

}  // namespace

int run_keygen(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "keygen");
  if (!a.positional.empty()) throw UsageError("keygen takes no arguments besides -o KEY_FILE");
  if (!a.output || a.output->empty()) throw UsageError("keygen needs -o KEY_FILE");
  const gf::SigningKey key = gf::SigningKey::generate();
  write_new_private_file(gf::path_from_utf8(*a.output), key.pem());
  std::cout << key.public_key_base64() << "\n" << std::flush;
  std::cerr << "wrote the signing key to " << *a.output
            << ": keep it secret and keep a copy offline. Build the patcher with\n"
            << "  -DGF_MANIFEST_KEYS=" << key.public_key_base64() << "\n";
  return 0;
}

}  // namespace gf::tool
