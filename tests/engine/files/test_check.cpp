/*
 * Compares game folders on disk with manifest entries and checks the resulting download plan,
 * along with the file digests it rests on. The helpers build entries from literal content, so an
 * entry and a file made from the same string must match. Tests on the Check fixture run with one
 * worker and with four, since the number of workers must change neither the plan nor the failure
 * reported. The last tests cover a check that ends early, by a stop request or by an entry that
 * can't be checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "engine/files/check.h"
#include "engine/base/errors.h"
#include "engine/base/constants.h"
#include "engine/files/digest.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::ManifestEntry;
using gf::test::TempDir;
using gf::test::write_file;
using json = nlohmann::ordered_json;

std::string digest_of(const std::string& content) {
  gf::Sha256 d;
  d.update(content.data(), content.size());
  return d.hex_digest();
}

// The size and the digest both come from `content`, so a test says what the server holds by giving
// the bytes themselves.
ManifestEntry entry(const std::string& path, const std::string& content) {
  return ManifestEntry(json{{"path", path}, {"size", content.size()}, {"sha256", digest_of(content)}});
}

// Keeps the plan's order and its duplicates, so comparing the result also checks both.
std::vector<std::string> paths_of(const gf::DownloadPlan& plan) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : plan.to_download) out.push_back(e.path());
  return out;
}

TEST(Digest, KnownValuesAndBlockBoundaries) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir tmp;
  write_file(tmp / "million", std::string(1000000, 'a'));
  EXPECT_EQ(gf::sha256_file(tmp / "million"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Two whole chunks and 7 bytes more, so the last read is a short one. The byte pattern repeats
  // every 251 bytes, which doesn't divide a power-of-two block, so a block read twice or out of
  // place changes the digest.
  std::string big(2 * gf::CHUNK + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(tmp / "big", big);
  EXPECT_EQ(gf::sha256_file(tmp / "big"), digest_of(big));
  write_file(tmp / "empty", "");
  EXPECT_EQ(gf::sha256_file(tmp / "empty"), digest_of(""));
  // Reads start small and grow once a file proves big; one buffer serves files of every
  // size in turn, at and around each read's edge.
  gf::ReadBuffer buffer;
  // The order matters: 65537 bytes and then 1 in the same buffer would show leftover bytes being
  // hashed, and each edge is tried with a neighbour one byte away.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}, std::size_t{1}, gf::CHUNK, gf::CHUNK + 1,
                                 std::size_t{65535}}) {
    const std::string content = big.substr(0, size);
    write_file(tmp / "sized", content);
    EXPECT_EQ(gf::sha256_file(tmp / "sized", buffer), digest_of(content)) << size;
  }
  // A missing file must fail with an error that names it, not give the digest of an empty file.
  try {
    gf::sha256_file(tmp / "absent");
    ADD_FAILURE() << "no failure for a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("absent"));
  }
}

// The parameter is the number of workers handed to check_folder.
class Check : public testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Workers, Check, testing::Values(1u, 4u));

TEST_P(Check, MatchingFolderNeedsNothing) {
  TempDir game;
  write_file(game / "gh.exe", "exe");
  write_file(game / "data" / "a.pak", std::string(3 * gf::CHUNK / 2, 'p'));
  write_file(game / "empty.txt", "");
  // Five entries but only three count as ok: the protected path and the one outside the folder are
  // absent from disk, yet are neither downloaded nor counted.
  const std::vector<ManifestEntry> entries = {
      entry("gh.exe", "exe"), entry("data/a.pak", std::string(3 * gf::CHUNK / 2, 'p')),
      entry("empty.txt", ""), entry("Macros/mine.txt", "missing but protected"),
      entry("../outside.txt", "missing and outside")};
  const gf::DownloadPlan plan = gf::check_folder(game.path(), entries, GetParam());
  EXPECT_TRUE(plan.to_download.empty());
  EXPECT_EQ(plan.ok, 3u);
  EXPECT_EQ(plan.total_bytes, 0u);
}

TEST_P(Check, DecidesEachEntry) {
  TempDir game;
  write_file(game / "same.txt", "hello");
  write_file(game / "changed.txt", "hellO");
  write_file(game / "short.txt", "hell");
  write_file(game / "upper.txt", "hello");
  // A folder stands where the manifest wants a file, and below it a file stands where the manifest
  // wants a folder; both entries must be planned as downloads rather than end the check.
  fs::create_directories(game / "dir.txt");
  write_file(game / "blocker", "a file where a folder should be");
  write_file(game / "dup.txt", "twin");
  write_file(game / "dupbad.txt", "old");
  write_file(game / "logs" / "today.log", "player's own log");

  // No "sha256": a check that read the wrong-size file would have to look it up and fail.
  const ManifestEntry short_entry(json{{"path", "short.txt"}, {"size", 5}});
  // The digest of "hello" in capitals: the file is right and stays.
  ManifestEntry upper(json{{"path", "upper.txt"}, {"size", 5}, {"sha256", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"}});
  // The 14 entries split into 7 to download, 4 ok and 3 left out of both: the player's log, the
  // drive path and the path that climbs out of the folder.
  const std::vector<ManifestEntry> entries = {
      entry("same.txt", "hello"),        entry("changed.txt", "hello"),
      short_entry,                       entry("missing.txt", "12345678"),
      entry("dir.txt", "x"),             entry("blocker/inner.txt", "inner"),
      upper,                             entry("dup.txt", "twin"),
      entry("dupbad.txt", "new!"),       entry("./dup.txt", "twin"),
      entry("dupbad.txt", "new!"),       entry("logs/today.log", "server's log"),
      entry("C:/windows/x", "x"),        entry("a/../../b", "b"),
  };
  const gf::DownloadPlan plan = gf::check_folder(game.path(), entries, GetParam());
  // Manifest order is kept, and dupbad.txt appears twice because the plan doesn't merge repeated
  // entries.
  EXPECT_EQ(paths_of(plan), (std::vector<std::string>{"changed.txt", "short.txt", "missing.txt", "dir.txt",
                                                      "blocker/inner.txt", "dupbad.txt", "dupbad.txt"}));
  EXPECT_EQ(plan.ok, 4u);  // same.txt, upper.txt and dup.txt twice
  // Whole file sizes from the manifest in plan order, 32 bytes in all; dupbad.txt adds its 4 bytes
  // twice.
  EXPECT_EQ(plan.total_bytes, 5u + 5 + 8 + 1 + 5 + 4 + 4);
}

TEST(CheckParallel, SamePlanAsSequential) {
  TempDir game;
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
    // Lengths run from 0 to 899 and the letters from a to z, so a leading "#" in the third group
    // below always differs from the right content.
    const std::string content(static_cast<std::size_t>(i * 37 % 900), static_cast<char>('a' + i % 26));
    entries.push_back(entry(name, content));
    switch (i % 5) {
      case 0: break;                                     // missing
      case 1: write_file(game / name, content + "x"); break;  // wrong size
      case 2:                                            // one byte changed, right size
        write_file(game / name, content.empty() ? "" : "#" + content.substr(1));
        break;
      default: write_file(game / name, content);         // right
    }
  }
  const gf::DownloadPlan sequential = gf::check_folder(game.path(), entries, 1);
  // Of every five files the last two are right, so 300 / 5 * 2 = 120. The fixed number keeps the
  // comparisons below from passing on two equally wrong plans.
  EXPECT_EQ(sequential.ok, 120u);
  // A count of 0 is accepted too and must give the same plan.
  for (unsigned workers : {2u, 3u, 8u, 0u}) {
    const gf::DownloadPlan parallel = gf::check_folder(game.path(), entries, workers);
    EXPECT_EQ(paths_of(parallel), paths_of(sequential)) << workers;
    EXPECT_EQ(parallel.ok, sequential.ok) << workers;
    EXPECT_EQ(parallel.total_bytes, sequential.total_bytes) << workers;
  }
}

// A stop during the digests of a large folder ends the check at once, however much is
// left to read: here 4 sparse files of 8 GiB each, which take far longer than the bound.
TEST_P(Check, StopEndsTheDigestsWithinABlock) {
  TempDir game;
  constexpr std::uintmax_t SIZE = 8ull << 30;
  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "big" + std::to_string(i) + ".pak";
    write_file(game / name, "");
    // The size on disk has to equal the manifest's, or the entry would be settled without reading
    // a byte and there would be no digest to stop.
    fs::resize_file(game / name, SIZE);
    entries.emplace_back(json{{"path", name}, {"size", SIZE}, {"sha256", std::string(64, 'a')}});
  }
  std::stop_source source;
  // check_folder blocks this thread, so the stop has to come from another. The thread refers to
  // `source`, which is declared first and so outlives it: a jthread joins when it is destroyed.
  std::jthread stopper([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(gf::check_folder(game.path(), entries, GetParam(), source.get_token()), gf::Stopped);
  // The measured time includes the 300 ms before the stop is requested.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

#ifdef __linux__
// Failures that still happen as root: /proc/self/mem is a regular file of size 0 whose
// first read fails (EIO), and a symbolic link to itself can't even be examined (ELOOP).
enum class Fault { read, loop, no_path, no_sha256 };

// Replaces the entry at index `at`, which must already exist, and puts on disk whatever the fault
// needs. `name` reaches the error text for every fault but no_path, whose entry has no name to
// report.
void plant(const TempDir& game, std::vector<ManifestEntry>& entries, std::size_t at, Fault fault,
           const std::string& name) {
  switch (fault) {
    case Fault::read:
      fs::create_symlink("/proc/self/mem", game / name);
      // Empty content gives size 0, the size this file reports, so the check gets past the size
      // and on to the read that fails.
      entries[at] = entry(name, "");
      break;
    case Fault::loop:
      fs::create_symlink(name, game / name);
      entries[at] = entry(name, "");
      break;
    case Fault::no_path:
      entries[at] = ManifestEntry(json{{"size", 1}, {"sha256", digest_of("x")}});
      break;
    case Fault::no_sha256:
      write_file(game / name, "right size");
      // "right size" is 10 bytes long, so the size matches and the check has to ask for the
      // missing digest.
      entries[at] = ManifestEntry(json{{"path", name}, {"size", 10}});
      break;
  }
}

TEST(CheckFailure, FirstFailureInManifestOrderWins) {
  struct Case {
    Fault early, late;
    std::string expected;  // part of the early failure's description
  };
  // The pairs mix faults found at different stages. With several workers the late one may well be
  // met first, as when entry 2 fails only on reading while entry 6 has no path at all, and entry 2
  // must still be the one reported.
  const std::vector<Case> cases = {
      {Fault::read, Fault::no_path, "fail2: Input/output error"},
      {Fault::no_path, Fault::read, "no \"path\""},
      {Fault::no_sha256, Fault::read, "no \"sha256\" (fail2)"},
      {Fault::loop, Fault::read, "fail2: Too many levels of symbolic links"},
      {Fault::read, Fault::loop, "fail2: Input/output error"},
      {Fault::read, Fault::read, "fail2: Input/output error"},
  };
  for (unsigned workers : {1u, 4u}) {
    for (const Case& c : cases) {
      TempDir game;
      std::vector<ManifestEntry> entries;
      for (int i = 0; i < 9; ++i) {
        const std::string name = "ok" + std::to_string(i);
        write_file(game / name, std::string(1000 + i, 'z'));
        entries.push_back(entry(name, std::string(1000 + i, 'z')));
      }
      // Entries 2 and 6 of the nine are replaced, leaving sound entries before, between and after
      // the two faults.
      plant(game, entries, 2, c.early, "fail2");
      plant(game, entries, 6, c.late, "fail6");
      try {
        gf::check_folder(game.path(), entries, workers);
        ADD_FAILURE() << "no failure: " << c.expected;
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.expected)) << "workers " << workers;
        // Where both faults are of the same kind, only the file name tells them apart, so the
        // later one's name must not appear.
        EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("fail6"))) << "workers " << workers;
      }
    }
  }
}
#endif

}  // namespace
