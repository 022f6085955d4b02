#include "engine/files/move_in.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/inbound_file.h"
#include "engine/base/os_files.h"
#include "engine/base/patient_rename.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(InboundFile& file, const FolderHandle& from, const fs::path& name, const std::string& why) {
  file.close();  // Windows removes no file held open
  std::error_code ignored;
  from.remove(name, ignored);
  throw MoveInRefused(path_to_utf8(from.path() / name) + " was not taken: " + why);
}

// The file's digest, read through the handle that holds it.
std::string digest_of(InboundFile& file, std::stop_token stop, bool& short_read) {
  Sha256 hasher;
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, std::max<std::uint64_t>(file.size(), 1))));
  std::uint64_t at = 0;
  short_read = false;
  while (at < file.size()) {
    if (stop.stop_requested()) throw Stopped();
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size() - at));
    if (!file.read_at(at, block.data(), want, got) || got == 0) {
      short_read = true;
      break;
    }
    hasher.update(block.data(), got);
    at += got;
  }
  return hasher.hex_digest();
}

}  // namespace

void move_in(const FolderHandle& from, const fs::path& name, const DestFolder& to, const fs::path& to_name,
             const MoveInCheck& check, const MoveInOptions& options) {
  InboundFile file;
  // Something holding the file for a moment (a scanner) is waited for, as a rename is.
  std::error_code held;
  retry_patiently(
      [&](std::error_code& e) {
        e.clear();
        if (!file.open(from, name) && file.busy()) e = std::make_error_code(std::errc::device_or_resource_busy);
      },
      options.patience, held, options.stop);
  if (!file.is_open() && file.busy()) {
    const fs::path dest = to.named / to_name;
    throw std::runtime_error("Could not replace " + path_to_utf8(dest) + ": " + replace_failure_text(dest, held));
  }
  if (!file.is_open()) refuse(file, from, name, file.refusal());
  if (check.written) {
    if (file.id() != *check.written) refuse(file, from, name, "it is not the file that was written");
  } else {
    if (file.size() != check.size)
      refuse(file, from, name, "it has " + std::to_string(file.size()) + " bytes, the list names " + std::to_string(check.size));
    bool short_read = false;
    const std::string got = digest_of(file, options.stop, short_read);
    if (short_read) refuse(file, from, name, "it could not be read to its end");
    if (got != lower(check.sha256)) refuse(file, from, name, "its SHA-256 does not match the list");
  }
  if (options.mode) file.take_mode(*options.mode);
  if (options.checked) options.checked();
  // The folder must still stand where it was entered: one moved away with a link put in
  // its place takes no file of ours.
  require_in_place(to);
  std::error_code ec;
  // One atomic step: the old file stays in place until the new one takes its name; a
  // scanner holding the old file for a moment is waited for.
  retry_patiently(
      [&](std::error_code& e) {
        file.move_to(to.folder, to_name, e);
        if (file.swapped()) e.clear();  // no use trying again
      },
      options.patience, ec, options.stop);
  if (file.swapped()) refuse(file, from, name, "its name no longer held the file checked");
  const fs::path dest = to.named / to_name;
  if (ec) throw std::runtime_error("Could not replace " + path_to_utf8(dest) + ": " + replace_failure_text(dest, ec));
}

}  // namespace gf
