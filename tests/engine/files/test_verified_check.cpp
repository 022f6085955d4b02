// The check with a record of what was verified: it may skip reading a file only while the
// record surely still describes it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "engine/base/file_stamp.h"
#include "engine/files/check.h"
#include "engine/files/digest.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::FileStamp;
using gf::ManifestEntry;
using gf::VerifiedFile;
using gf::VerifiedFiles;
using gf::test::TempDir;
using gf::test::write_file;
using json = nlohmann::ordered_json;

std::string digest_of(const std::string& content) {
  gf::Sha256 d;
  d.update(content.data(), content.size());
  return d.hex_digest();
}

ManifestEntry entry(const std::string& path, const std::string& content) {
  return ManifestEntry(json{{"path", path}, {"size", content.size()}, {"sha256", digest_of(content)}});
}

FileStamp stamp_of(const fs::path& file) {
  FileStamp s;
  std::error_code ec;
  EXPECT_EQ(gf::stamp_path(file, s, ec), gf::StampKind::File) << ec.message();
  return s;
}

const std::string RIGHT = "the release's own bytes";
const std::string WRONG = "someone else's bytes!!!";  // the same size

struct Folder {
  TempDir tmp;
  fs::path game = tmp.path() / "game";
  fs::path file = game / "data" / "a.pak";
  std::int64_t granularity = 0;

  Folder() {
    write_file(file, RIGHT);
    granularity = gf::stamp_granularity_ns(game);
  }

  // The moment a record taken now would name, once the file's last change lies far enough
  // behind for the record to be relied on.
  std::int64_t settled_moment() const {
    const FileStamp s = stamp_of(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gf::clock_now_ns() <= std::max(s.mtime_ns, s.ctime_ns) + granularity + 1'000'000 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return gf::clock_now_ns();
  }

  // A record of the file as it is now, taken now.
  VerifiedFiles record_now() const {
    const std::int64_t at = settled_moment();
    return {{"data/a.pak", VerifiedFile{stamp_of(file), digest_of(RIGHT), at}}};
  }

  gf::DownloadPlan check(const VerifiedFiles& known, unsigned workers = 0) const {
    gf::CheckOptions options;
    options.workers = workers;
    options.known = &known;
    return gf::check_folder(game, {entry("data/a.pak", RIGHT)}, options);
  }
};

// Sets a file's modification time to `ns` since 1970 exactly: std::filesystem under mingw
// keeps whole seconds only, which would leave the set-back edit easy to see.
void set_write_time(const fs::path& file, std::int64_t ns) {
#ifdef _WIN32
  const HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100) + 116444736000000000ull;  // since 1601, in 100 ns
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const BOOL set = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  ASSERT_TRUE(set);
#else
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
#endif
}

TEST(VerifiedCheck, AnUnchangedFileIsTakenFromTheRecordUnread) {
  Folder f;
  if (f.granularity == 0) GTEST_SKIP() << "the temporary folder's file system keeps no trustworthy times";
  for (const unsigned workers : {1u, 0u}) {
    const gf::DownloadPlan plan = f.check(f.record_now(), workers);
    EXPECT_EQ(plan.trusted, 1u);
    EXPECT_EQ(plan.hashed, 0u);
    EXPECT_EQ(plan.ok, 1u);
  }
  // A new release of the file is known to differ without reading it.
  VerifiedFiles known = f.record_now();
  gf::CheckOptions options;
  options.known = &known;
  const gf::DownloadPlan plan = gf::check_folder(f.game, {entry("data/a.pak", WRONG)}, options);
  EXPECT_EQ(plan.hashed, 0u);
  ASSERT_EQ(plan.to_download.size(), 1u);
}

// Each case leaves a file with the wrong bytes and a record that says they are right;
// the record must not be relied on, so the file is read and fetched.
struct Untrusted {
  const char* name;
  std::function<VerifiedFiles(const Folder&)> make;
};

const Untrusted UNTRUSTED[] = {
    {"SameSizeEditWithTheOldWriteTimeSetBack",
     [](const Folder& f) {
       const VerifiedFiles known = f.record_now();
       const std::int64_t old = stamp_of(f.file).mtime_ns;
       write_file(f.file, WRONG);
       set_write_time(f.file, old);
       EXPECT_EQ(stamp_of(f.file).mtime_ns, known.at("data/a.pak").stamp.mtime_ns);  // to the nanosecond
       return known;
     }},
    {"ReplacedByRenameWithTheOldTimes",
     [](const Folder& f) {
       const VerifiedFiles known = f.record_now();
       const std::int64_t old = stamp_of(f.file).mtime_ns;
       const fs::path other = f.file.parent_path() / "a.pak.new";
       write_file(other, WRONG);
       set_write_time(other, old);
       fs::rename(other, f.file);
       return known;
     }},
    {"ChangedInTheTickTheRecordWasTaken",
     [](const Folder& f) {
       // The change left the times the record saw (it came within the same tick): only the
       // record's moment, too close to them, tells.
       write_file(f.file, WRONG);
       const FileStamp now = stamp_of(f.file);
       return VerifiedFiles{{"data/a.pak", VerifiedFile{now, digest_of(RIGHT), now.ctime_ns + f.granularity / 2}}};
     }},
    {"RecordOfAnotherFileAtThatPlace",
     [](const Folder& f) {
       VerifiedFiles known = f.record_now();
       write_file(f.file, WRONG);
       known["data/a.pak"].stamp = stamp_of(f.file);
       known["data/a.pak"].stamp.file_id += 1;
       known["data/a.pak"].at_ns = gf::clock_now_ns() + 10'000'000'000;
       return known;
     }},
};

void PrintTo(const Untrusted& u, std::ostream* os) { *os << u.name; }

class VerifiedCheckUntrusted : public ::testing::TestWithParam<Untrusted> {};

TEST_P(VerifiedCheckUntrusted, TheFileIsReadAndFetched) {
  Folder f;
  if (f.granularity == 0) GTEST_SKIP() << "the temporary folder's file system keeps no trustworthy times";
  const VerifiedFiles known = GetParam().make(f);
  for (const unsigned workers : {1u, 0u}) {
    const gf::DownloadPlan plan = f.check(known, workers);
    EXPECT_EQ(plan.trusted, 0u);
    EXPECT_EQ(plan.hashed, 1u);
    ASSERT_EQ(plan.to_download.size(), 1u);
    EXPECT_EQ(plan.to_download[0].path(), "data/a.pak");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifiedCheckUntrusted, ::testing::ValuesIn(UNTRUSTED),
                         [](const auto& info) { return std::string(info.param.name); });

// Times kept in whole seconds (FAT keeps even ones): a record taken within two seconds of
// them is not relied on, whatever the file system claims for its clock.
TEST(VerifiedCheck, WholeSecondTimesNeedTwoSecondsOfDistance) {
  FileStamp s;
  s.size = 5;
  s.mtime_ns = 1'700'000'000'000'000'000;
  s.ctime_ns = s.mtime_ns;
  const VerifiedFile too_close{s, std::string(64, 'a'), s.ctime_ns + 1'500'000'000};
  const VerifiedFile far_enough{s, std::string(64, 'a'), s.ctime_ns + 3'000'000'000};
  EXPECT_FALSE(gf::still_verified(too_close, s, 1'000'000));
  EXPECT_TRUE(gf::still_verified(far_enough, s, 1'000'000));
  EXPECT_FALSE(gf::still_verified(far_enough, s, 0));  // a file system whose times can't be relied on
}

TEST(VerifiedCheck, WhatWasReadIsLearntWithItsStampAndProgressIsShown) {
  Folder f;
  const std::string big(3 * gf::CHUNK + 5, 'x');
  write_file(f.game / "big.pak", big);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  VerifiedFiles learnt;
  gf::CheckOptions options;
  options.learnt = &learnt;
  options.progress_after = std::chrono::milliseconds(0);
  options.progress = [&seen](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  const std::int64_t before = gf::clock_now_ns();
  const gf::DownloadPlan plan = gf::check_folder(f.game, {entry("data/a.pak", RIGHT), entry("big.pak", big)}, options);
  EXPECT_EQ(plan.hashed, 2u);
  ASSERT_EQ(learnt.size(), 2u);
  EXPECT_EQ(learnt.at("big.pak").sha256, digest_of(big));
  EXPECT_TRUE(learnt.at("big.pak").stamp == stamp_of(f.game / "big.pak"));
  EXPECT_GE(learnt.at("big.pak").at_ns, before);
  const std::uint64_t total = big.size() + RIGHT.size();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(total, total));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
}

}  // namespace
