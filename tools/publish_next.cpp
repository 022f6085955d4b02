/*
 * Handles the next release around two moments of publishing. Before a --next publish, the target
 * is redirected to the next/ folder inside the web root, once the live release is seen to exist
 * and the serial to be above its own. After a live publish, the next/ folder left in the old
 * release is either dropped, because its files are now live, or moved into the new web root. Both
 * work from the manifests on disk, read through the helpers at the top.
 */
#include "publish_next.h"

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/utf8_path.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

constexpr const char* NEXT_FOLDER = "next";

// Gives nothing for a missing, unreadable or unparsable manifest alike, so the caller then skips
// its serial comparison instead of failing.
std::optional<std::uint64_t> serial_of(const fs::path& manifest) {
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec)) return std::nullopt;
  try {
    return gf::read_freshness(gf::parse_manifest_document(read_whole(manifest))).serial;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// path -> "sha256:size" of a list's files.
std::map<std::string, std::string> files_of(const std::string& body) {
  std::map<std::string, std::string> out;
  const nlohmann::ordered_json doc = gf::parse_manifest_document(body);
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    const gf::ManifestEntry e(f);
    // Digest and size in one string let a single comparison cover both. A path listed twice keeps
    // its last entry.
    out[e.path()] = e.sha256() + ":" + std::to_string(e.size());
  }
  return out;
}

}  // namespace

void aim_at_next_release(Args& a) {
  if (a.positional.size() != 2) throw UsageError("publish needs CLIENT_DIR and WEBROOT");
  const fs::path webroot = gf::path_from_utf8(a.positional[1]);
  std::error_code ec;
  // symlink_status doesn't follow links, so a web root that is itself a link to a folder is
  // refused too.
  if (!fs::is_directory(fs::symlink_status(webroot, ec)))
    throw std::runtime_error(a.positional[1] + " is not a folder holding the live release; publish it first");
  // A next list at or below the live one's serial would be refused by every patcher that
  // took the live list.
  if (const auto live = serial_of(webroot / "manifest.json")) {
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Without --serial the clock's second stands in for the serial the build will derive, so a
    // live list ahead of the clock is refused here, before any building.
    std::uint64_t serial = now;
    if (a.serial) {
      try {
        serial = std::stoull(*a.serial);
      } catch (const std::exception&) {
        serial = 0;  // build's own check says what is wrong with it
      }
    }
    // Equal is refused as well: with live serial 500, 500 fails and the message asks for 501 or
    // more. Zero marks a --serial that didn't parse and passes through.
    if (serial != 0 && serial <= *live)
      throw std::runtime_error("the next release's serial " + std::to_string(serial) +
                               " is not above the live release's serial " + std::to_string(*live) + "; give --serial " +
                               std::to_string(*live + 1) + " or more");
  }
  // Changed last, since the checks above need the live web root.
  a.positional[1] = gf::path_to_utf8(webroot / NEXT_FOLDER);
}

void carry_next_release(const fs::path& old_release, const fs::path& webroot, const std::string& live_manifest) {
  const fs::path from = old_release / NEXT_FOLDER;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return;
  bool live_now = false;
  try {
    const auto next = files_of(read_whole(from / "manifest.json"));
    const auto live = files_of(live_manifest);
    // Holds until one next file is missing from the live list or differs in digest or size. Extra
    // live files don't matter: next {a} against live {a, b} counts as live.
    live_now = true;
    for (const auto& [path, file] : next) {
      const auto it = live.find(path);
      if (it == live.end() || it->second != file) live_now = false;
    }
  } catch (const std::exception&) {
    live_now = false;  // unreadable: kept, for the publisher to look at
  }
  if (live_now) {
    fs::remove_all(from, ec);
    std::cerr << "gfmanifest: the next release is live now; its folder next/ is removed\n";
    return;
  }
  // A rename moves the whole folder without copying. Failure only warns, and the folder stays
  // where it was in the old release.
  fs::rename(from, webroot / NEXT_FOLDER, ec);
  if (ec)
    std::cerr << "gfmanifest: warning: cannot carry the next release over: " << ec.message() << "; it is in "
              << gf::path_to_utf8(from) << "\n";
  else
    std::cerr << "gfmanifest: next/ kept: its release differs from the live one (remove "
              << gf::path_to_utf8(webroot / NEXT_FOLDER) << " to withdraw it)\n";
}

}  // namespace gf::tool
