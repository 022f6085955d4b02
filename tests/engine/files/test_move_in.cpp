// The one way into the game folder: what stands at a file's name is taken only when it is
// the listed file, a plain file of one link that is this user's alone; anything else is
// removed as an entry (never what it leads to) and the destination keeps its old file.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine/files/dest_folder.h"
#include "engine/files/digest.h"
#include "engine/base/file_io.h"
#include "engine/files/move_in.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

const std::string LISTED = "the listed bytes of a.pak";

std::string sha_of(const std::string& s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

TEST(MoveIn, OnlyTheListedPlainFileOfOursGoesIn) {
  struct Case {
    const char* name;
    // Lays out `src/a.pak` (beside `outside`); false when this system can't.
    std::function<bool(const fs::path& src, const fs::path& outside)> lay_out;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the listed file", [](const fs::path& src, const fs::path&) { write_file(src / "a.pak", LISTED); return true; },
       true},
      {"other bytes of the same size",
       [](const fs::path& src, const fs::path&) {
         write_file(src / "a.pak", std::string(LISTED.size(), 'x'));
         return true;
       },
       false},
      {"a shorter file", [](const fs::path& src, const fs::path&) { write_file(src / "a.pak", "short"); return true; },
       false},
      {"a link to the listed file outside",
       [](const fs::path& src, const fs::path& outside) { return make_file_link(outside / "a.pak", src / "a.pak"); },
       false},
      {"a second name of the listed file outside",
       [](const fs::path& src, const fs::path& outside) {
         std::error_code ec;
         fs::create_hard_link(outside / "a.pak", src / "a.pak", ec);
         return !ec;
       },
       false},
      {"a folder", [](const fs::path& src, const fs::path&) { return fs::create_directories(src / "a.pak"); }, false},
#ifndef _WIN32
      {"a FIFO", [](const fs::path& src, const fs::path&) { return ::mkfifo((src / "a.pak").c_str(), 0600) == 0; },
       false},
      {"the listed file, writable by others",
       [](const fs::path& src, const fs::path&) {
         write_file(src / "a.pak", LISTED);
         fs::permissions(src / "a.pak", fs::perms::others_write, fs::perm_options::add);
         return true;
       },
       false},
#endif
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path src = tmp / "src", game = tmp / "game", outside = tmp / "outside";
    fs::create_directories(src);
    write_file(game / "data" / "a.pak", "old");
    write_file(outside / "a.pak", LISTED);
    if (!c.lay_out(src, outside)) {
      std::printf("[   NOTE   ] left out here: %s\n", c.name);
      continue;
    }
    ++tried;
    std::error_code ec;
    const FolderHandle from = FolderHandle::open(src, ec);
    ASSERT_FALSE(ec);
    const DestFolder to = open_dest_folder(game, game / "data" / "a.pak");
    bool refused = false;
    try {
      move_in(from, "a.pak", to, "a.pak", {LISTED.size(), sha_of(LISTED), {}});
    } catch (const MoveInRefused&) {
      refused = true;
    }
    EXPECT_EQ(refused, !c.taken);
    EXPECT_EQ(read_file(game / "data" / "a.pak"), c.taken ? LISTED : "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(src / "a.pak", ec)));  // taken, or removed to be fetched again
    EXPECT_EQ(read_file(outside / "a.pak"), LISTED);
#ifndef _WIN32
    EXPECT_EQ(fs::hard_link_count(game / "data" / "a.pak"), 1u);
#endif
  }
  EXPECT_GT(tried, 0);
}

// A file known as written (its ID taken from the writer's handle) goes in without being
// read again, and only while its name holds that very file.
TEST(MoveIn, AFileWrittenIsTakenOnlyWhileItsNameHoldsIt) {
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "as written");
    TempDir tmp;
    const fs::path game = tmp / "game";
    write_file(game / "a.pak", "old");
    const DestFolder to = open_dest_folder(game, game / "a.pak");
    NoFollowFile part;
    ASSERT_TRUE(part.create_in(to.folder, "a.pak.part"));
    ASSERT_TRUE(part.write(LISTED.data(), LISTED.size()));
    FileId written;
    ASSERT_TRUE(part.file_id(written));
    ASSERT_TRUE(part.close());
    if (swapped) {
      write_file(game / "other", LISTED);
      fs::rename(game / "other", game / "a.pak.part");
    }
    bool refused = false;
    try {
      move_in(to.folder, "a.pak.part", to, "a.pak", {LISTED.size(), sha_of(LISTED), written});
    } catch (const MoveInRefused&) {
      refused = true;
    }
    EXPECT_EQ(refused, swapped);
    EXPECT_EQ(read_file(game / "a.pak"), swapped ? "old" : LISTED);
    EXPECT_FALSE(fs::exists(game / "a.pak.part"));
  }
}

}  // namespace
}  // namespace gf::test
