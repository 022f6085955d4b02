/*
 * Streams a download into a ".part" file beside the destination, hashing the bytes as they arrive,
 * and renames it into place only after size and SHA-256 match the manifest entry. The callbacks
 * given to http_get share the block, the counters and the hasher through captures. Bytes collect
 * in the block and reach the disk, and the progress callback, a block at a time. Every failure
 * leaves as an exception before the destination's name is touched.
 */
#include "engine/download.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/constants.h"
#include "engine/digest.h"
#include "engine/file_io.h"
#include "engine/http.h"
#include "engine/utf8_path.h"
#include "platform/file_system.h"

namespace gf {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string errno_text() {
  // Callers set errno to 0 before the stream call, so a stale value is never reported; when the
  // stream sets none, the message just ends without a reason.
  const int e = errno;
  return e ? ": " + std::generic_category().message(e) : std::string();
}

}  // namespace

fs::path part_path(const fs::path& dest) {
  fs::path p = dest;
  // Appended, not swapped for the extension, so "a.pak" and "a.txt" get different partial files.
  // Being in the same folder keeps the final rename within it.
  p += ".part";
  return p;
}

void download_to(const std::string& url, const fs::path& dest, const ManifestEntry& entry,
                 const ProgressFn& on_progress, int timeout, std::stop_token stop, const TlsTrust& trust) {
  const std::uint64_t expected_size = entry.size();
  const std::string expected_sha = entry.sha256();
  const fs::path part = part_path(dest);
  const std::string name = path_to_utf8(dest);

  if (const fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("Could not create the folder " + path_to_utf8(parent) + ": " + ec.message());
  }

  std::ofstream out;
  // Comes before open, because libstdc++ doesn't make an already open file unbuffered.
  out.rdbuf()->pubsetbuf(nullptr, 0);  // our own block is the only buffer
  bool part_open = false;
  bool discard_part = false;  // the server overstepped the entry: the partial file is of no use
  std::vector<char> block;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  Sha256 hasher;

  const auto open_part = [&] {
    errno = 0;
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not create " + path_to_utf8(part) + errno_text());
    part_open = true;
    // A block never holds more than the file: small files stay small in memory too.
    block.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, expected_size)));
  };
  const auto write_block = [&] {
    errno = 0;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) throw std::runtime_error("Could not write " + path_to_utf8(part) + errno_text());
    block.clear();
    // Here `received` equals the bytes written so far, as a full block is written as soon as it
    // fills. `total` is 0 when the server gave no length.
    if (on_progress) on_progress(received, total);
  };

  try {
    http_get(
        url, timeout,
        [&](const HttpHead& head) {
          total = head.length.value_or(0);
          open_part();
        },
        [&](const char* data, std::size_t size) {
          // Tested before hashing or storing, so `received` never passes `expected_size` and the
          // subtraction can't wrap. With 100 listed and 90 received, a piece of 11 bytes is
          // refused whole.
          if (size > expected_size - received) {
            discard_part = true;
            throw std::runtime_error("The server sent more than the " + std::to_string(expected_size) +
                                     " bytes listed for " + name + " (" + url + ")");
          }
          hasher.update(data, size);
          while (size > 0) {
            // A piece may straddle blocks: it fills the current one to CHUNK, which is written
            // out, and the rest starts the next.
            const std::size_t take = std::min(size, CHUNK - block.size());
            block.insert(block.end(), data, data + take);
            received += take;
            data += take;
            size -= take;
            if (block.size() == CHUNK) write_block();
          }
        },
        stop, trust);
    // Covers a transfer that ended without the head callback, so that a partial file exists for
    // the rename.
    if (!part_open) open_part();
    if (!block.empty()) write_block();
    // Closing can still report a failed write, so success is judged only after it.
    errno = 0;
    out.close();
    if (out.fail()) throw std::runtime_error("Could not write " + path_to_utf8(part) + errno_text());
  } catch (...) {
    // Closed before removal because Windows may refuse to delete an open file. After other
    // failures, such as a stop or a lost connection, the partial file stays, and the next attempt
    // truncates it.
    if (out.is_open()) out.close();
    if (discard_part) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    throw;
  }

  const auto reject = [&](const std::string& why) {
    std::error_code ec;
    fs::remove(part, ec);
    throw std::runtime_error(why);
  };
  // The size comes first as the plainer message for a transfer cut short; the digest then catches
  // wrong content of the right length.
  if (received != expected_size)
    reject("Downloaded " + name + " has " + std::to_string(received) + " bytes, the manifest lists " +
           std::to_string(expected_size));
  const std::string got_sha = hasher.hex_digest();
  // The computed digest is lowercase, so only the manifest's needs folding.
  if (got_sha != lower(expected_sha))
    reject("Downloaded " + name + " does not match the manifest: SHA-256 " + got_sha + ", expected " +
           expected_sha);

  // One atomic step: the old file stays in place until the new one takes its name.
  std::error_code ec;
  rename_over(part, dest, ec);
  if (ec) throw std::runtime_error("Could not replace " + name + ": " + replace_failure_text(dest, ec));
}

}  // namespace gf
