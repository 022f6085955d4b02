// Runs that keep a record of what they verified: the next run reads only what changed,
// installed files are recorded as they were put in place, and Verify files reads
// everything whatever the record says.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/base/file_stamp.h"
#include "engine/run/patch_run.h"
#include "state/settings_record.h"
#include "state/verified_record.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

const std::vector<ServedFile> RELEASE = {
    {"gh.exe", "game program"},
    {"data/one.pak", std::string(200000, 'a')},
    {"data/two.pak", "second pack, some bytes"},
};

struct VerifiedRun {
  TempDir tmp;
  TestServer server;
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
  std::shared_ptr<VerifiedStore> store = verified_store(settings);

  VerifiedRun() {
    lay_out(tmp.path() / "server", RELEASE);
    server.serve_directory("/client/", path_to_utf8(tmp.path() / "server"));
    server.route("/manifest.json", Response::ok(manifest_body(RELEASE, json("1.0"))));
  }

  RunEnding run(RunRecorder& seen, bool verify_all = false) const {
    RunRequest r;
    r.target = game;
    r.server_base = server.base_url();
    r.record = settings_record(settings);
    r.manifest_timeout = 5;
    r.download_timeout = 5;
    r.verified = store;
    r.verify_all = verify_all;
    return run_patch(r, seen);
  }

  // Until every file's last change lies further behind than a record can be relied on.
  void let_times_settle() const {
    const std::int64_t margin = stamp_granularity_ns(game) + 1'000'000;
    std::int64_t latest = 0;
    for (const auto& f : RELEASE) {
      FileStamp s;
      std::error_code ec;
      stamp_path(game / path_from_utf8(f.path), s, ec);
      latest = std::max({latest, s.mtime_ns, s.ctime_ns});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock_now_ns() <= latest + margin && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

FileStamp stamp_of(const fs::path& file) {
  FileStamp s;
  std::error_code ec;
  EXPECT_EQ(stamp_path(file, s, ec), StampKind::File);
  return s;
}

TEST(VerifiedRun, InstalledFilesAreRecordedAsTheyWerePutInPlace) {
  VerifiedRun v;
  lay_out(v.game, {{"gh.exe", "game program"}});
  v.let_times_settle();
  RunRecorder first;
  ASSERT_EQ(v.run(first), RunEnding::Completed);
  EXPECT_FALSE(first.record_used);
  EXPECT_EQ(first.hashed, 1u);  // gh.exe, of the right size
  const VerifiedFiles record = v.store->load(v.game);
  ASSERT_EQ(record.size(), 3u);
  for (const auto& f : RELEASE) {
    const VerifiedFile& e = record.at(f.path);
    EXPECT_EQ(e.sha256, sha256_hex(f.content)) << f.path;
    EXPECT_TRUE(e.stamp == stamp_of(v.game / path_from_utf8(f.path))) << f.path;
  }
  if (stamp_granularity_ns(v.game) == 0) GTEST_SKIP() << "no trustworthy times here";
  // Files put in place within a tick of the record's writing are read once more; after
  // that, nothing is.
  v.let_times_settle();
  RunRecorder second;
  ASSERT_EQ(v.run(second), RunEnding::UpToDate);
  EXPECT_TRUE(second.record_used);
  EXPECT_GE(second.trusted, 1u);
  RunRecorder third;
  ASSERT_EQ(v.run(third), RunEnding::UpToDate);
  EXPECT_EQ(third.trusted, 3u);
  EXPECT_EQ(third.hashed, 0u);
}

// On release day the pre-loaded copies are read in full as they go in: the record takes
// them as it takes a download, so the next check doesn't read them again.
TEST(VerifiedRun, PreloadedCopiesAreRecordedAsTheyGoIn) {
  VerifiedRun v;
  lay_out(v.game, {{"gh.exe", "game program"}});
  lay_out(v.game / "patcher-preload", {RELEASE[1], RELEASE[2]});
  RunRecorder first;
  ASSERT_EQ(v.run(first), RunEnding::Completed);
  EXPECT_FALSE(fs::exists(v.game / "patcher-preload" / "data" / "one.pak"));  // taken, not fetched
  const VerifiedFiles record = v.store->load(v.game);
  for (const auto& f : {RELEASE[1], RELEASE[2]}) {
    ASSERT_TRUE(record.count(f.path)) << f.path;
    EXPECT_EQ(record.at(f.path).sha256, sha256_hex(f.content)) << f.path;
    EXPECT_TRUE(record.at(f.path).stamp == stamp_of(v.game / path_from_utf8(f.path))) << f.path;
  }
  for (const Request& r : v.server.requests()) EXPECT_EQ(r.path.rfind("/client/data/", 0), std::string::npos) << r.path;
}

TEST(VerifiedRun, ASameSizeEditWithItsTimeSetBackIsReadAndRepaired) {
  VerifiedRun v;
  lay_out(v.game, RELEASE);
  v.let_times_settle();
  RunRecorder first;
  ASSERT_EQ(v.run(first), RunEnding::UpToDate);
  EXPECT_EQ(first.hashed, 3u);
  if (stamp_granularity_ns(v.game) == 0) GTEST_SKIP() << "no trustworthy times here";
  const fs::path two = v.game / "data" / "two.pak";
  const auto old = fs::last_write_time(two);
  write_file(two, "second pack, SOME bytes");
  fs::last_write_time(two, old);
  RunRecorder second;
  ASSERT_EQ(v.run(second), RunEnding::Completed);
  EXPECT_TRUE(second.record_used);
  EXPECT_EQ(second.trusted, 2u);
  EXPECT_EQ(second.hashed, 1u);
  EXPECT_EQ(tree(v.game), as_map(RELEASE));
}

// A record that is wrong yet matches the file to the nanosecond (something rewrote the
// file and its record): a normal run relies on it, Verify files doesn't.
TEST(VerifiedRun, VerifyFilesReadsEveryFileAndRepairsWhatDiffers) {
  VerifiedRun v;
  lay_out(v.game, RELEASE);
  RunRecorder first;
  ASSERT_EQ(v.run(first), RunEnding::UpToDate);
  const fs::path two = v.game / "data" / "two.pak";
  write_file(two, "second pack, SOME bytes");
  VerifiedFiles forged = v.store->load(v.game);
  ASSERT_EQ(forged.size(), 3u);
  forged["data/two.pak"].stamp = stamp_of(two);
  for (auto& [path, e] : forged) e.at_ns = clock_now_ns() + 3'600'000'000'000;
  v.store->save(v.game, forged);

  if (stamp_granularity_ns(v.game) != 0) {
    RunRecorder trusting;
    ASSERT_EQ(v.run(trusting), RunEnding::UpToDate);
    EXPECT_EQ(trusting.hashed, 0u);
  }
  RunRecorder verify;
  ASSERT_EQ(v.run(verify, true), RunEnding::Completed);
  EXPECT_FALSE(verify.record_used);
  EXPECT_EQ(verify.hashed, 3u);
  EXPECT_EQ(tree(v.game), as_map(RELEASE));
  // The record is made afresh from what was read and fetched.
  EXPECT_EQ(v.store->load(v.game).at("data/two.pak").sha256, sha256_hex(RELEASE[2].content));
}

// The player sees the check read: its own status line and the bar, once it takes a while
// (here at once).
TEST(VerifiedRun, ACheckThatReadsShowsItsProgress) {
  VerifiedRun v;
  lay_out(v.game, RELEASE);
  RunRecorder seen;
  RunRequest r;
  r.target = v.game;
  r.server_base = v.server.base_url();
  r.record = settings_record(v.settings);
  r.verified = v.store;
  r.check_progress_after = std::chrono::milliseconds(0);
  ASSERT_EQ(run_patch(r, seen), RunEnding::UpToDate);
  std::vector<std::string> checking;
  for (const auto& [text, detail] : seen.statuses)
    if (text.starts_with("Checking files: ")) checking.push_back(text);
  ASSERT_FALSE(checking.empty());
  EXPECT_EQ(checking.back(), "Checking files: 0.2 / 0.2 MB");
  // After the check's own range the bar went full for the folder found up to date.
  EXPECT_EQ(seen.progress_maximum, 1u);
  EXPECT_EQ(RunObserver::checking_text(12'300'000'000, 40'100'000'000), "Checking files: 11.5 / 37.3 GB");
}

}  // namespace
}  // namespace gf::test
