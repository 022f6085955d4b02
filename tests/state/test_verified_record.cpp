// The record of verified files beside the settings: read back as written, and ignored
// whole when it is broken or not this user's record of this folder.

#include <gtest/gtest.h>

#include <functional>

#include "engine/base/file_stamp.h"
#include "engine/base/utf8_path.h"
#include "state/verified_record.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using gf::VerifiedFile;
using gf::VerifiedFiles;
using gf::test::TempDir;
using gf::test::read_file;
using gf::test::write_file;

// Saves a record of verified files and loads it back, then spoils it in various ways and expects
// load to return nothing until the next save. RecordSetup builds the paths, the store and two
// made-up entries; members are initialised in the order declared, so tmp must precede the paths
// and settings must precede store. owner() supplies the identity for writing a well-formed record
// by hand, and same() compares two records entry by entry.
struct RecordSetup {
  TempDir tmp;
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
  fs::path game = tmp.path() / "game";
  fs::path file;
  gf::VerifiedRecordFile store{settings};
  VerifiedFiles files;

  RecordSetup() {
    fs::create_directories(game);
    file = gf::verified_record_file(settings, game);
    gf::FileStamp s;
    s.size = 123;
    s.mtime_ns = 1'700'000'000'123'456'789;
    s.ctime_ns = 1'700'000'001'987'654'321;
    s.volume = 2049;
    s.file_id = 77;
    // The space and the percent sign test that such a path survives being written as text. The
    // time is 5 s after ctime_ns: 1'700'000'006'987'654'321.
    files["data/a b%c.pak"] = VerifiedFile{s, std::string(64, 'e'), s.ctime_ns + 5'000'000'000};
    s.file_id = 78;
    files["gh.exe"] = VerifiedFile{s, std::string(64, '0'), s.ctime_ns + 6'000'000'000};
  }

  gf::VerifiedOwner owner() const {
    gf::VerifiedOwner o{gf::current_user_id(), gf::path_to_utf8(game), {}};
    std::error_code ec;
    gf::stamp_path(game, o.folder_stamp, ec);
    return o;
  }
};

bool same(const VerifiedFiles& a, const VerifiedFiles& b) {
  // With equal sizes and unique keys, finding each entry of a in b is enough: b can't hold an
  // extra one.
  if (a.size() != b.size()) return false;
  for (const auto& [path, f] : a) {
    const auto it = b.find(path);
    if (it == b.end() || !(it->second.stamp == f.stamp) || it->second.sha256 != f.sha256 || it->second.at_ns != f.at_ns)
      return false;
  }
  return true;
}

TEST(VerifiedRecord, ReadsBackWhatWasWrittenBesideTheSettings) {
  RecordSetup s;
  s.store.save(s.game, s.files);
  EXPECT_EQ(s.file.parent_path().parent_path(), s.settings.parent_path());
  // Neither file exists in the game folder, so load has to return the entries as recorded, without
  // checking them against the disk.
  EXPECT_TRUE(same(s.store.load(s.game), s.files));
  EXPECT_TRUE(fs::is_empty(s.game));  // nothing of it in the game folder
}

struct Ignored {
  const char* name;
  std::function<void(RecordSetup&)> spoil;
};

void PrintTo(const Ignored& c, std::ostream* os) { *os << c.name; }

const Ignored IGNORED[] = {
    {"Truncated",
     [](RecordSetup& s) {
       const std::string text = read_file(s.file);
       write_file(s.file, text.substr(0, text.size() / 2));
     }},
    {"CutAtALineEnd",
     [](RecordSetup& s) {
       std::string text = read_file(s.file);
       // The search starts before the final line end: for "a\nb\n" it begins at 2, finds the one
       // at 1 and keeps "a\n".
       text.resize(text.rfind('\n', text.size() - 2) + 1);  // the closing line gone
       write_file(s.file, text);
     }},
    {"Garbage", [](RecordSetup& s) { write_file(s.file, std::string("\x89PNG\r\n\x1a\n\0\0\0", 12) + std::string(500, '\xff')); }},
    {"AnEntryChangedByHand",
     [](RecordSetup& s) {
       std::string text = read_file(s.file);
       // One digit of the gh.exe digest changes and its length stays 64, so the entry still looks
       // well formed.
       text.replace(text.find(std::string(64, '0')), 1, "1");
       write_file(s.file, text);
     }},
    {"AnotherUsersRecord",
     [](RecordSetup& s) {
       gf::VerifiedOwner o = s.owner();
       // Written through serialize_verified, so the record is well formed and only its user is
       // wrong.
       o.user += "0";
       write_file(s.file, gf::serialize_verified(o, s.files));
     }},
    {"AnotherFoldersRecord",
     [](RecordSetup& s) {
       gf::VerifiedOwner o = s.owner();
       o.folder = gf::path_to_utf8(s.tmp.path() / "other");
       write_file(s.file, gf::serialize_verified(o, s.files));
     }},
    {"TheFolderWasMadeAnew",
     [](RecordSetup& s) {
       // The path stays the same, so only the folder's stamp can tell the new folder from the old.
       fs::remove_all(s.game);
       fs::create_directories(s.tmp.path() / "keep");  // the old folder's ID stays taken
       fs::create_directories(s.game);
     }},
#ifndef _WIN32
    {"AFileAnotherUserOwns",
     [](RecordSetup& s) {
       if (::geteuid() != 0) return;  // only root can give it away; the text check still runs
       ASSERT_EQ(::chown(s.file.c_str(), 4242, 4242), 0);
     }},
#endif
};

class VerifiedRecordIgnored : public ::testing::TestWithParam<Ignored> {};

TEST_P(VerifiedRecordIgnored, NothingOfItIsRelied) {
  RecordSetup s;
  s.store.save(s.game, s.files);
  // Without this, a store that never loaded anything would pass the check after the spoiling.
  ASSERT_FALSE(s.store.load(s.game).empty());
  GetParam().spoil(s);
  EXPECT_TRUE(s.store.load(s.game).empty());
  // The next save replaces it with a good one.
  s.store.save(s.game, s.files);
  EXPECT_TRUE(same(s.store.load(s.game), s.files));
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifiedRecordIgnored, ::testing::ValuesIn(IGNORED),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifiedRecord, EachFolderHasItsOwn) {
  RecordSetup s;
  const fs::path other = s.tmp.path() / "other";
  fs::create_directories(other);
  s.store.save(s.game, s.files);
  // Nothing was saved for this folder, and an absent record loads as empty, not as an error.
  EXPECT_TRUE(s.store.load(other).empty());
  EXPECT_NE(gf::verified_record_file(s.settings, other), s.file);
}

}  // namespace
