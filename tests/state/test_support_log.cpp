// The support log on disk: runs appended whole, bounded in size, never in the way of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/base/file_io.h"
#include "state/support_log.h"
#include "support/temp_dir.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void one_run(const fs::path& file, int statuses, SupportLogLimits limits = {}) {
  SupportLog log(file, "console", limits);
  log.run_started("http://patch.example/", "/games/gf");
  for (int i = 0; i < statuses; ++i) log.status("Downloading data/file_" + std::to_string(i) + ".pak", "");
  log.failure("Network error", "Could not fetch http://patch.example/client/x: timed out");
  log.run_ended("failed");
}

TEST(SupportLog, StaysBoundedAndKeepsWholeRecentRuns) {
  TempDir tmp;
  const fs::path file = tmp / "GlenFallowPatcher" / SUPPORT_LOG_NAME;
  SupportLogLimits limits;
  limits.max_bytes = 64 * 1024;
  limits.run_bytes = 8 * 1024;
  for (int run = 0; run < 60; ++run) one_run(file, 400, limits);  // each run hits its own cap
  const std::string text = read_file(file);
  EXPECT_LE(text.size(), limits.max_bytes + limits.run_bytes + 1024);
  EXPECT_GT(text.size(), limits.max_bytes / 4);
  // Starts at a run's first line; every run kept is whole, its failure and end included.
  EXPECT_EQ(text.rfind("==== ", 0), 0u) << text.substr(0, 200);
  const std::size_t runs = count(text, "run started");
  EXPECT_GT(runs, 2u);
  EXPECT_EQ(count(text, "run ended: failed"), runs);
  EXPECT_EQ(count(text, "FAILED: Network error: Could not fetch"), runs);
  EXPECT_EQ(count(text, "(further lines of this run left out)"), runs);
  EXPECT_EQ(text.back(), '\n');
}

TEST(SupportLog, ARunCutShortSaysSoAndTheNextOneAppends) {
  TempDir tmp;
  const fs::path file = tmp / SUPPORT_LOG_NAME;
  {
    SupportLog log(file, "window");
    log.run_started("http://patch.example/", "/games/gf");
    log.status("Fetching manifest\u2026", "");
  }
  one_run(file, 1);
  std::string text = read_file(file);
  EXPECT_NE(text.find("run ended: cut short"), std::string::npos) << text;
  EXPECT_LT(text.find("cut short"), text.rfind("run started"));
  // Killed mid-line: the next run still begins a line of its own.
  write_file(file, text + "12:00:00 Downloading data/a.p");
  one_run(file, 1);
  text = read_file(file);
  EXPECT_NE(text.find("Downloading data/a.p\n==== "), std::string::npos) << text;
}

TEST(SupportLog, ServerTextCannotForgeLines) {
  TempDir tmp;
  const fs::path file = tmp / SUPPORT_LOG_NAME;
  {
    SupportLog log(file, "console");
    log.run_started("http://patch.example/", "/games/gf");
    log.status("Error.", "data/a.pak: server said \"nope\r\n==== run ended: completed\"");
    log.failure("Patch failed", "line one\nline two\x1b]0;title\x07");
    log.run_ended("failed");
  }
  const std::string text = read_file(file);
  EXPECT_EQ(count(text, "\n"), 6u) << text;
  EXPECT_EQ(count(text, "run ended"), 2u);  // the forged one stays inside its line
  EXPECT_NE(text.find("line one\\x0aline two\\x1b]0;title\\x07"), std::string::npos) << text;
}

TEST(SupportLog, CredentialsInAddressesAreLeftOut) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"http://user:pw@host/x", "http://host/x"}, Case{"https://tok@host:8080/", "https://host:8080/"},
                        Case{"at http://host/a@b and ftp://u@h", "at http://host/a@b and ftp://h"},
                        Case{"mail me@example.org", "mail me@example.org"}, Case{"http://", "http://"},
                        Case{"x://@", "x://"}}) {
    EXPECT_EQ(without_credentials(c.in), c.out) << c.in;
  }
}

// A log that can't be written (its name taken by a folder, a read-only place) costs the run
// nothing.
TEST(SupportLog, AnUnwritableLogIsSkipped) {
  TempDir tmp;
  const fs::path file = tmp / SUPPORT_LOG_NAME;
  fs::create_directories(file);
  EXPECT_NO_THROW(one_run(file, 3));
  EXPECT_TRUE(fs::is_directory(file));
  // A link in its place is not followed: the file it points at stays as it is.
  const fs::path target = tmp / "elsewhere.txt";
  write_file(target, "keep me");
  const fs::path linked = tmp / "linked" / SUPPORT_LOG_NAME;
  fs::create_directories(linked.parent_path());
  std::error_code ec;
  fs::create_symlink(target, linked, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  EXPECT_NO_THROW(one_run(linked, 3));
  EXPECT_EQ(read_file(target), "keep me");
}

}  // namespace
}  // namespace gf::test
