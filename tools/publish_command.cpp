// gfmanifest publish: one command from a client folder to a release a web server can serve.
// Everything is made in a new folder beside WEBROOT, checked as a patcher will check it,
// and only then put in WEBROOT's place, so players never see half a release.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <stdio.h>
#endif

#include "client_files.h"
#include "commands.h"
#include "command_support.h"
#include "engine/base/format.h"
#include "engine/base/utf8_path.h"
#include "publish_lock.h"
#include "publish_next.h"
#include "release_build.h"
#include "safe_output.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

// What a release folder holds; anything else in WEBROOT is the publisher's own and would
// be lost when the new release takes the folder's place.
constexpr std::array<std::string_view, 5> RELEASE_NAMES = {"manifest.json", "manifest.json.sig", "client", "chunks",
                                                          "next"};

std::vector<std::string> foreign_entries(const fs::path& webroot) {
  std::vector<std::string> foreign;
  std::error_code ec;
  for (fs::directory_iterator it(webroot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = gf::path_to_utf8(it->path().filename());
    if (std::find(RELEASE_NAMES.begin(), RELEASE_NAMES.end(), name) == RELEASE_NAMES.end()) foreign.push_back(name);
  }
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(webroot) + ": " + ec.message());
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

// Removes the staging folder unless the release was put in place.
struct Staging {
  fs::path path;
  bool keep = false;
  ~Staging() {
    if (keep) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Puts `fresh` where `current` is in one step where the system can (Linux swaps the two
// names); elsewhere `current` is moved aside first, for the moment between two renames.
// Returns where the old release now is.
fs::path swap_in(const fs::path& fresh, const fs::path& current) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return fresh;
#endif
  const fs::path old = fresh_name_beside(current, "old");
  std::error_code ec;
  fs::rename(current, old, ec);
  if (ec) throw std::runtime_error("cannot move " + gf::path_to_utf8(current) + " aside: " + ec.message());
  fs::rename(fresh, current, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, current, back);
    throw std::runtime_error("cannot put the release in place as " + gf::path_to_utf8(current) + ": " + ec.message());
  }
  return old;
}

}  // namespace

int run_publish(const std::vector<std::string>& argv) {
  Args a = parse_args(argv, "publish");
  if (a.positional.size() != 2) throw UsageError("publish needs CLIENT_DIR and WEBROOT");
  // The live release and the next one share one lock, beside the live web root: a next
  // release is published into a folder of the live one, and each reads the other's serial.
  fs::path live_root = fs::absolute(gf::path_from_utf8(a.positional[1])).lexically_normal();
  if (!live_root.has_filename()) live_root = live_root.parent_path();
  // Held until the end: a second publish at once would read the same release as the one it
  // replaces, give its list the same serial, and lose one of the two releases. It is
  // refused rather than made to wait: which of two releases made at once should win is the
  // publisher's call, and a stuck publish never leaves a queue hanging behind it.
  const PublishLock lock(live_root);
  std::optional<std::uint64_t> live_serial;
  if (a.next) live_serial = aim_at_next_release(a);
  // Its WEBROOT is the game's release folder, which it replaces whole.
  if (a.patcher_version)
    throw UsageError("publish makes the game's release only; build the patcher's list with gfmanifest build "
                     "--patcher-version and sign it with gfmanifest sign");
  if (!a.game_version) throw UsageError("publish needs --game-version");
  BuildSettings s = build_settings(a);
  s.next_release = a.next;
  s.serial_above = live_serial;
  std::vector<gf::SigningKey> keys;
  for (const std::string& k : a.keys) keys.push_back(read_signing_key(k));
  std::vector<gf::PublicKey> public_keys;
  for (const gf::SigningKey& k : keys) public_keys.push_back(k.public_key());

  // As a plain absolute name: the staging folder goes beside it, never inside ("web/", ".").
  fs::path webroot = fs::absolute(gf::path_from_utf8(a.positional[1])).lexically_normal();
  if (!webroot.has_filename()) webroot = webroot.parent_path();
  if (!webroot.has_relative_path()) throw UsageError("WEBROOT must be a folder below a root, not " + a.positional[1]);
  require_folder(s.client);
  if (lies_within(webroot, s.client) || lies_within(s.client, webroot))
    throw std::runtime_error("CLIENT_DIR and WEBROOT must lie apart: one is inside the other");
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(webroot, ec);
  const bool exists = st.type() != fs::file_type::not_found;
  if (exists) {
    if (!fs::is_directory(st))
      throw std::runtime_error(a.positional[1] + " is not a folder (a link or a file); publish replaces a folder");
    if (const auto foreign = foreign_entries(webroot); !foreign.empty()) {
      std::string names;
      for (const std::string& n : foreign) names += (names.empty() ? "" : ", ") + n;
      throw std::runtime_error(a.positional[1] + " holds more than a release (" + names +
                               "), which publishing would remove; move that out or publish elsewhere");
    }
  }

  Staging stage{fresh_name_beside(webroot, "publish")};
  if (!fs::create_directory(stage.path, ec) || ec)
    throw std::runtime_error("cannot create " + gf::path_to_utf8(stage.path) + ": " +
                             (ec ? ec.message() : std::string("it exists")));
  fs::create_directory(stage.path / "client", ec);
  if (ec) throw std::runtime_error("cannot create " + gf::path_to_utf8(stage.path / "client") + ": " + ec.message());

  s.copy_to = stage.path / "client";
  if (!a.no_index) s.index_dir = stage.path;
  s.replaces = webroot / "manifest.json";
  const BuiltRelease release = build_release(s);
  const fs::path manifest = stage.path / "manifest.json";
  write_output_file(manifest, release.manifest);
  for (std::size_t i = 0; i < keys.size(); ++i) sign_manifest(manifest, keys[i], i > 0, false);

  // The release as a patcher will take it: every file, the limits and, when signed, the
  // signature under the keys it was made with.
  if (verify_release(manifest, stage.path / "client", public_keys, a.next ? gf::ListRole::Next : gf::ListRole::Live) !=
      0) {
    std::cerr << "gfmanifest: the release does not verify; " << a.positional[1] << " is unchanged\n";
    return EXIT_MISMATCH;
  }
  // Settled before anything changes: a next release this one would strand is refused here.
  const NextCarry next_release =
      exists && !a.next ? plan_next_release(webroot, release.manifest, release.serial, keys) : NextCarry{};

  fs::path old;
  if (exists) {
    old = swap_in(stage.path, webroot);
    stage.keep = old != stage.path;  // the staging name now holds the old release, removed below
  } else {
    fs::rename(stage.path, webroot, ec);
    if (ec) throw std::runtime_error("cannot put the release in place as " + a.positional[1] + ": " + ec.message());
    stage.keep = true;
  }
  sync_folder(webroot.parent_path());
  if (!old.empty()) carry_next_release(old, webroot, next_release);
  if (!old.empty()) {
    // Removed only while it still holds nothing but a release.
    if (foreign_entries(old).empty()) {
      fs::remove_all(old, ec);
      if (ec) std::cerr << "gfmanifest: warning: cannot remove the previous release " << gf::path_to_utf8(old) << ": " << ec.message() << "\n";
    } else {
      std::cerr << "gfmanifest: the previous release, with files added meanwhile, is kept in " << gf::path_to_utf8(old) << "\n";
    }
    stage.keep = true;
  }
  std::cerr << "published " << release.file_count << " files, " << gf::mb_text(release.total_bytes) << " MB, serial "
            << release.serial << (keys.empty() ? ", unsigned," : ", signed,") << " in " << a.positional[1]
            << "; upload client/ first, then manifest.json and manifest.json.sig together\n";
  return 0;
}

}  // namespace gf::tool
