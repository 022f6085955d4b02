/*
 * Runs gf::download_to against a local test server and checks what is left on disk: the
 * destination, the ".part" file beside it, the progress calls and the wording of any failure. Most
 * outcomes are rows of one table, each run with its own folder and server, while separate tests
 * cover leftovers of an earlier run and read-only destinations. The Windows-only tests go further
 * down: one calls the rename step directly on a file held open, the other fills a real small
 * volume. The recurring rule is that a failed download leaves the old file as it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/disk_space.h"
#include "engine/files/download.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/os_files.h"
#include "engine/base/utf8_path.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#ifdef _WIN32
#include <windows.h>
#endif

using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The listed path stays "a.bin" even where a row downloads to a deeper folder, since the
// destination is passed to download_to separately.
gf::ManifestEntry entry_for(std::uint64_t size, const std::string& sha) {
  return gf::ManifestEntry(nlohmann::ordered_json{{"path", "a.bin"}, {"size", size}, {"sha256", sha}});
}

// The i / 13 term shifts the letters as the text goes on: i = 12 gives 84 % 26 = 6, 'g', and i =
// 13 gives (91 + 1) % 26 = 14, 'o'. The text repeats every 338 bytes, which does not divide 1 MiB,
// so blocks written twice or in the wrong order would change the digest.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Network stands for a gf::NetworkError and Other for any other std::runtime_error; an exception
// of another type is not caught and fails the test.
enum class Kind { Ok, Network, Other };
using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

const std::string OLD = "old content";
const std::string HELLO = "hello";

// Rows fill these fields by position, so a new field belongs at the end with a default. For
// progress, no value means the calls are not checked, while an empty Progress means that no call
// may happen.
struct Case {
  const char* name;
  Response response;
  gf::ManifestEntry entry;
  Kind kind = Kind::Ok;
  std::string error;                 // piece of the failure description
  std::optional<std::string> dest = std::nullopt;  // content afterwards (none: dest is a folder)
  bool part_left = false;            // ".part" beside the destination afterwards
  std::optional<Progress> progress = std::nullopt;  // calls expected, when checked
  std::string dest_rel = "game/a.bin";
  bool dest_is_folder = false;
  // In seconds; the stalling row sets 1 and expects "1 second" in the failure.
  int timeout = 5;
};

// Works on its own copy and returns it, so a row can adjust a response inside the initializer
// list.
Response with(Response r, const std::function<void(Response&)>& f) {
  f(r);
  return r;
}

TEST(DownloadTo, OutcomesTable) {
  // 2,621,440 bytes, two whole blocks of 1 MiB and a half one, hence the three progress calls at
  // 1,048,576, 2,097,152 and 2,621,440.
  const std::string big = pattern(5 * MiB / 2);
  const std::vector<Case> cases = {
      {"empty file replaces the old one without progress", Response::ok(""), entry_for(0, sha_of("")),
       Kind::Ok, "", std::string(), false, Progress{}},
      {"no Content-Length: total 0",
       with(Response::ok(HELLO), [](Response& r) { r.send_content_length = false; }),
       entry_for(5, sha_of(HELLO)), Kind::Ok, "", HELLO, false, Progress{{5, 0}}},
      {"three blocks, progress per block", Response::ok(big), entry_for(big.size(), sha_of(big)), Kind::Ok, "",
       big, false, Progress{{MiB, big.size()}, {2 * MiB, big.size()}, {big.size(), big.size()}}},
      {"uppercase digest in the manifest", Response::ok(HELLO), entry_for(5, upper(sha_of(HELLO))), Kind::Ok, "",
       HELLO},
      {"new subfolders are created", Response::ok(HELLO), entry_for(5, sha_of(HELLO)), Kind::Ok, "", HELLO,
       false, std::nullopt, "game/new/deeper/a.bin"},
      {"Content-Length not a number: fails before the .part exists",
       with(Response::ok(HELLO), [](Response& r) { r.content_length_value = "12abc"; }),
       entry_for(5, sha_of(HELLO)), Kind::Other, "Content-Length \"12abc\"", OLD, false, Progress{}},
      {"body shorter than Content-Length",
       with(Response::ok(HELLO), [](Response& r) { r.content_length_value = "10"; }),
       entry_for(10, sha_of("hello12345")), Kind::Other, "ended early", OLD, true},
      {"body stalls past the time-out",
       with(Response::ok("hello world"),
            [](Response& r) {
              // 5 of the 11 bytes arrive, then a pause of 4 s. That outlasts this row's 1 s
              // time-out but would fit within the default of 5 s, so the row has to set its own.
              r.stall_after_body_bytes = 5;
              r.stall_ms = 4000;
            }),
       entry_for(11, sha_of("hello world")), Kind::Other, "sent nothing for 1 second", OLD, true, std::nullopt,
       "game/a.bin", false, 1},
      {"404 is a network failure", Response::status_only(404, "Not Found"), entry_for(5, sha_of(HELLO)),
       Kind::Network, "404 Not Found", OLD, false},
      {"wrong content", Response::ok("hellp"), entry_for(5, sha_of(HELLO)), Kind::Other,
       "out-of-date copy of", OLD, false},
      {"wrong size", Response::ok("hell"), entry_for(5, sha_of(HELLO)), Kind::Other, "(4 bytes, the release lists 5;", OLD, false},
      {"server sends far more than listed",
       with(Response::ok(pattern(5 * MiB)), [](Response& r) { r.send_content_length = false; }),
       entry_for(10, sha_of("0123456789")), Kind::Other, "more than the 10 bytes the release lists", OLD, false,
       Progress{}},
      {"destination is a folder", Response::ok(HELLO), entry_for(5, sha_of(HELLO)), Kind::Other,
       "Could not replace", std::nullopt, true, std::nullopt, "game/a.bin", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TestServer server;
    server.route("/client/a.bin", c.response);
    const fs::path dest = tmp / c.dest_rel;
    // The child folder lets the end of the loop see that the destination kept its contents. A row
    // with a deeper path gets neither an old file nor parent folders, so download_to has to create
    // them.
    if (c.dest_is_folder) {
      fs::create_directories(dest / "inside");
    } else if (c.dest_rel == "game/a.bin") {
      gf::test::write_file(dest, OLD);
    }

    Progress calls;
    Kind kind = Kind::Ok;
    std::string error;
    // Handlers are tried in order, so a NetworkError is recorded as Network before the broader
    // handler below can take it.
    try {
      gf::download_to(
          server.base_url() + "client/a.bin", dest, c.entry,
          [&](std::uint64_t read, std::uint64_t total) { calls.emplace_back(read, total); }, c.timeout);
    } catch (const gf::NetworkError& e) {
      kind = Kind::Network;
      error = e.what();
    } catch (const std::runtime_error& e) {
      kind = Kind::Other;
      error = e.what();
    }

    EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind)) << error;
    // An empty piece is found in any text, so for rows that succeed it is the comparison of kinds
    // that catches a failure.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.dest) {
      ASSERT_TRUE(fs::is_regular_file(dest));
      // Compared as a bool so that a mismatch does not print megabytes of content.
      EXPECT_TRUE(gf::test::read_file(dest) == *c.dest) << "destination content differs";
    } else {
      EXPECT_TRUE(fs::is_directory(dest / "inside"));
    }
    // The part file stays after a body that was cut short or stalled and after a failed replace,
    // and is gone after success or when the content proved wrong.
    EXPECT_EQ(fs::exists(gf::part_path(dest)), c.part_left);
    if (c.progress) {
      EXPECT_EQ(calls, *c.progress);
    }
  }
}

TEST(DownloadTo, PartPathAppendsToTheWholeName) {
  // Replacing the extension instead would give "gh.part", which "gh.dll" would share.
  EXPECT_EQ(gf::part_path("dir/gh.exe"), fs::path("dir/gh.exe.part"));
  EXPECT_EQ(gf::part_path("dir/README"), fs::path("dir/README.part"));
}

// An earlier partial file longer than the entry can't be its start: it is discarded.
TEST(DownloadTo, StartsOverFromAnEarlierPartFile) {
  TempDir tmp;
  TestServer server;
  server.route("/a.bin", Response::ok(HELLO));
  const fs::path dest = tmp / "a.bin";
  // 50 bytes, against the 5 the entry lists.
  gf::test::write_file(gf::part_path(dest), "leftover from an earlier run, longer than the file");
  gf::download_to(server.base_url() + "a.bin", dest, entry_for(5, sha_of(HELLO)), {}, 5);
  EXPECT_EQ(gf::test::read_file(dest), HELLO);
  EXPECT_FALSE(fs::exists(gf::part_path(dest)));
}

// The old file is replaced in one step, also when it is read-only (as a copy from a disc
// or an archive can be): rename(2) ignores that, Windows refuses to rename over it.
TEST(DownloadTo, ReplacesAnExistingFileEvenAReadOnlyOne) {
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    TempDir tmp;
    TestServer server;
    server.route("/a.bin", Response::ok(HELLO));
    const fs::path dest = tmp / "game" / "a.bin";
    gf::test::write_file(dest, OLD);
    if (read_only) fs::permissions(dest, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                   fs::perm_options::remove);
    gf::download_to(server.base_url() + "a.bin", dest, entry_for(5, sha_of(HELLO)), {}, 5);
    EXPECT_EQ(gf::test::read_file(dest), HELLO);
    EXPECT_FALSE(fs::exists(gf::part_path(dest)));
    // The listing shows that no backup or temporary file of any name stays behind.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(tmp / "game")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<fs::path>{"a.bin"});
  }
}

#ifdef _WIN32
// A read-only file that can't be replaced because a program holds it open (as the game
// holds its files) keeps its read-only attribute and its content, and the failure asks the
// player to close the game.
TEST(DownloadTo, FailedReplaceOfAReadOnlyFileHeldOpenKeepsIt) {
  TempDir tmp;
  const fs::path old_file = tmp / "a.bin", new_file = tmp / "a.bin.part";
  gf::test::write_file(old_file, OLD);
  gf::test::write_file(new_file, HELLO);
  ASSERT_TRUE(SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Shared for reading only: a rename over it is refused while the handle is open.
  const HANDLE held = CreateFileW(old_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::error_code ec;
  gf::rename_over(new_file, old_file, ec);
  // The result is already held in ec. The handle must be closed before the folder is removed,
  // because it does not share deletion.
  CloseHandle(held);
  EXPECT_TRUE(ec);
  EXPECT_NE(gf::replace_failure_text(old_file, ec).find("Close the game and try again."), std::string::npos)
      << gf::replace_failure_text(old_file, ec);
  EXPECT_TRUE(GetFileAttributesW(old_file.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(gf::test::read_file(old_file), OLD);
  EXPECT_EQ(gf::test::read_file(new_file), HELLO);
  SetFileAttributesW(old_file.c_str(), FILE_ATTRIBUTE_NORMAL);  // so the folder can go
}

// A volume that is full: scripts/test-windows mounts a small one on the host and names it
// in GF_TEST_SMALL_DISK; Wine hands the host's "no space" on as Windows' own disk-full
// error. The run's free-space check names the volume, and a write that meets the full disk
// says so, leaving the player's old file as it was.
TEST(DownloadTo, AFullVolumeIsReportedAsFullAndKeepsTheOldFile) {
  const char* small = std::getenv("GF_TEST_SMALL_DISK");
  if (!small || !*small) GTEST_SKIP() << "no small volume named in GF_TEST_SMALL_DISK";
  const fs::path game = fs::path(gf::path_from_utf8(small)) / "full-volume-game";
  // This folder is not a TempDir, so an interrupted run can leave it behind; it is cleared before
  // the free space is measured, as leftovers would take up room.
  fs::remove_all(game);
  fs::create_directories(game);
  gf::test::write_file(game / "a.bin", OLD);
  const std::uint64_t free_bytes = fs::space(game).available;
  // Always 2 MiB more than fits: with 8 MiB free the body is 10 MiB. It is held in memory, so the
  // volume has to be small.
  const std::string body(static_cast<std::size_t>(free_bytes + 2 * MiB), 'n');

  try {
    gf::require_free_space(game, body.size());
    ADD_FAILURE() << "the patch fit on a volume too small for it";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // rfind from position 0 tests for a prefix. The figures after it depend on the volume and are
    // not compared.
    EXPECT_EQ(text.rfind("Not enough free space for the patch: it needs ", 0), 0u) << text;
    EXPECT_NE(text.find(" are free on " + gf::volume_name(game) + "."), std::string::npos) << text;
  }

  TestServer server;
  server.route("/a.bin", Response::ok(body));
  std::string error;
  try {
    // Called directly despite the failed space check, so that the write itself runs into the full
    // disk.
    gf::download_to(server.base_url() + "a.bin", game / "a.bin", entry_for(body.size(), sha_of(body)), {}, 5);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Could not write"), std::string::npos) << error;
  EXPECT_NE(error.find("a.bin.part"), std::string::npos) << error;
  // The system's own words for a full disk, whichever of its two codes the write met.
  const auto says = [&error](DWORD code) {
    // Looks up the message at run time, so the check holds in whatever language the system reports
    // errors.
    return error.find(std::system_category().message(static_cast<int>(code))) != std::string::npos;
  };
  EXPECT_TRUE(says(ERROR_DISK_FULL) || says(ERROR_HANDLE_DISK_FULL)) << error;
  EXPECT_EQ(gf::test::read_file(game / "a.bin"), OLD);
  // The volume outlives the test, so the space is given back here.
  fs::remove_all(game);
}
#endif

}  // namespace
