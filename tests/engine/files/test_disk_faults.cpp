// A disk that is too small or fills up, and places that can't be written: the patch fails
// with the system's reason and the player's files stay as they were.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/disk_space.h"
#include "engine/files/download.h"
#include "support/mounts.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using gf::test::ReadOnlyBind;
using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
using gf::test::TmpfsMount;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

TEST(FreeSpace, Description) {
  struct Case {
    std::uint64_t needed, available;
    const char* volume;
    const char* text;
  };
  const std::vector<Case> cases = {
      {812 * MiB, 300 * MiB, "/games",
       "Not enough free space for the patch: it needs 812 MB, 300 MB are free on /games."},
      // The need rounds up and the free space down: the figures never look equal.
      {300 * MiB + 1, 300 * MiB + MiB - 1, "C:",
       "Not enough free space for the patch: it needs 301 MB, 300 MB are free on C:."},
      {1, 0, "/", "Not enough free space for the patch: it needs 1 MB, 0 MB are free on /."},
  };
  for (const Case& c : cases) EXPECT_EQ(gf::not_enough_space_text(c.needed, c.available, c.volume), c.text);
}

// Each new file is written beside the old one, which goes once the new one is in place;
// with several in flight, an early file may still be unfinished when later ones are done.
TEST(FreeSpace, NeededAtTheFullestMoment) {
  using R = gf::Replacement;
  struct Case {
    std::vector<R> replacements;
    int in_flight;
    std::uint64_t needed;
  };
  const std::vector<Case> cases = {
      {{}, 1, 0},
      {{{100, 0}, {50, 0}}, 1, 150},               // new files: all of them
      {{{100, 100}, {100, 100}}, 1, 100},          // same sizes: the largest file at a time
      {{{100, 400}, {300, 0}}, 1, 100},            // the first frees what the second takes
      {{{10, 0}, {100, 100}, {5, 0}}, 1, 110},
      {{{UINT64_MAX, 0}, {UINT64_MAX, 0}}, 1, UINT64_MAX},
      // Two at once: both same-size replacements may be whole beside their old files.
      {{{100, 100}, {100, 100}}, 2, 200},
      // The first may not have freed its 400 yet when the second is whole.
      {{{100, 400}, {300, 0}}, 2, 400},
      // A large early file still in flight while the small ones after it finish.
      {{{1000, 1000}, {10, 0}, {10, 0}, {10, 0}}, 2, 1030},
      // More slots than files: no file is counted as unfinished twice.
      {{{100, 100}, {100, 100}}, 6, 200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gf::space_needed(c.replacements, c.in_flight), c.needed) << "in flight: " << c.in_flight;
}

TEST(FreeSpace, ASmallVolumeFailsBeforeAnythingIsFetched) {
  TempDir tmp;
  const TmpfsMount disk(tmp / "games", 8 * MiB);
  const fs::path game = disk.path() / "GlenFallow";
  fs::create_directories(game);
  const std::string volume = fs::canonical(disk.path()).string();
  EXPECT_EQ(gf::volume_name(game), volume);

  EXPECT_NO_THROW(gf::require_free_space(game, 0));
  EXPECT_NO_THROW(gf::require_free_space(game, 8 * MiB));
  try {
    gf::require_free_space(game, 812 * MiB);
    ADD_FAILURE() << "812 MB fit on an 8 MB volume";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Not enough free space for the patch: it needs 812 MB, 8 MB are free on " + volume + ".");
  }
}

// Each place holds the player's old file; the download fails with the system's reason,
// naming the file or folder, and the old file is untouched.
TEST(DiskFaults, DownloadIntoAFullOrUnwritablePlace) {
  const std::string OLD = "the player's old file";
  const std::string body(5 * MiB / 2, 'n');
  struct Case {
    const char* name;
    std::string dest_rel;
    // Turns the prepared game folder into the faulty place; the guard undoes it.
    std::function<std::shared_ptr<void>(const fs::path& game)> fault;
    std::vector<std::string> error;  // pieces of the description; none: success
  };
  const std::vector<Case> cases = {
      {"the disk fills up during the download (another program writing)", "a.bin",
       [](const fs::path& game) {
         gf::test::fill_disk(game, MiB);
         return std::shared_ptr<void>();
       },
       {"Could not write", "a.bin.part", "No space left on device"}},
      {"read-only folder", "a.bin",
       [](const fs::path& game) { return std::make_shared<ReadOnlyBind>(game); },
       {"Could not create", "a.bin.part", "Read-only file system"}},
      {"new subfolder in a read-only folder", "new/a.bin",
       [](const fs::path& game) { return std::make_shared<ReadOnlyBind>(game); },
       {"Could not create the folder", "new", "Read-only file system"}},
      {"a read-only file is replaced (Windows clears the attribute first)", "a.bin",
       [](const fs::path& game) {
         fs::permissions(game / "a.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return std::shared_ptr<void>();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const TmpfsMount disk(tmp / "disk", 4 * MiB);
    const fs::path game = disk.path() / "game";
    gf::test::write_file(game / "a.bin", OLD);
    TestServer server;
    server.route("/a.bin", Response::ok(body));
    const fs::path dest = game / c.dest_rel;
    const std::shared_ptr<void> guard = c.fault(game);

    std::string error;
    try {
      gf::download_to(server.base_url() + "a.bin", dest,
                      gf::ManifestEntry({{"path", c.dest_rel}, {"size", body.size()}, {"sha256", sha_of(body)}}), {},
                      5);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(gf::test::read_file(dest) == body);
    } else {
      for (const std::string& piece : c.error) EXPECT_NE(error.find(piece), std::string::npos) << error;
      EXPECT_EQ(gf::test::read_file(game / "a.bin"), OLD);
    }
  }
}

}  // namespace
