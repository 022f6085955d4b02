// What the settings file held survives it being broken: an unreadable file is kept aside
// before a new record replaces it, and the kept serial lives in a second file as well.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine/base/utf8_path.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::SettingsRecord;
using gf::test::TempDir;
using gf::test::read_file;
using gf::test::write_file;

const std::string GOOD = "{\n  \"install_dir\": \"C:\\\\Glen\",\n  \"installed_version\": \"1.4\",\n  \"manifest_serial\": 42\n}";

TEST(UnreadableSettings, KeptAsideBeforeTheNewRecordReplacesThem) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + GOOD},
      {"byte-order mark, CR LF", "\xEF\xBB\xBF{\r\n  \"install_dir\": \"C:\\\\Glen\"\r\n}"},
      {"malformed", "{\"install_dir\": \"C:\\\\Glen\", \"installed_version\": "},
      {"too deep", "{\"install_dir\": \"x\", \"y\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"not an object", "[{\"install_dir\": \"C:\\\\Glen\"}]"},
      {"invalid UTF-8", "{\"install_dir\": \"\xC3\x28\"}"},
      {"NUL bytes", std::string("{\"install_dir\"\0: 1}", 19)},
      // A good record, but larger than any the patcher writes: moved aside, never read.
      {"over 1 MiB", GOOD + std::string(gf::MAX_SETTINGS_BYTES + 1 - GOOD.size(), ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / "GlenFallowPatcher" / "settings.json";
    const fs::path bad = tmp / "GlenFallowPatcher" / "settings.json.bad";
    write_file(file, c.text);
    write_file(bad, "an older broken file");  // replaced: the newest broken file is the one to keep
    gf::update_settings(file, "install_dir", "D:\\New");
    EXPECT_EQ(read_file(bad), c.text);
    EXPECT_EQ(gf::load_settings(file).dump(), R"({"install_dir":"D:\\New"})");
    // The next write finds a good file and leaves the kept copy alone.
    gf::update_settings(file, "installed_version", "2.0");
    EXPECT_EQ(read_file(bad), c.text);
    EXPECT_EQ(gf::load_settings(file).dump(), R"({"install_dir":"D:\\New","installed_version":"2.0"})");
  }
}

TEST(UnreadableSettings, GoodEmptyOrAbsentFilesAreNeverKeptAside) {
  for (const std::optional<std::string>& text : std::vector<std::optional<std::string>>{
           std::nullopt, std::string("{}"), GOOD, std::string(""), std::string("{\"x\": [1, {\"y\": null}]}")}) {
    SCOPED_TRACE(text.value_or("(no file)"));
    TempDir tmp;
    const fs::path file = tmp / "GlenFallowPatcher" / "settings.json";
    if (text) write_file(file, *text);
    gf::remember_game_folder(file, gf::path_from_utf8("D:\\New"));
    gf::SettingsReleaseRecord(file).keep_serial(50);
    gf::SettingsReleaseRecord(file).record_installed_version("2.0");
    EXPECT_FALSE(fs::exists(gf::unreadable_settings_file(file)));
    EXPECT_EQ(gf::load_settings(file).value("install_dir", ""), "D:\\New");
    EXPECT_EQ(gf::load_settings(file).value("installed_version", ""), "2.0");
  }
}

TEST(KeptSerialFile, SurvivesABrokenSettingsFile) {
  TempDir tmp;
  const fs::path file = tmp / "GlenFallowPatcher" / "settings.json";
  write_file(file, GOOD);
  gf::SettingsReleaseRecord record(file);
  record.keep_serial(57);
  EXPECT_EQ(gf::kept_serial(gf::load_settings(file)), 57u);
  EXPECT_EQ(read_file(gf::serial_file(file)), "57");

  // Notepad saves it with a byte-order mark: the record reads empty, the serial stays.
  write_file(file, "\xEF\xBB\xBF" + read_file(file));
  EXPECT_EQ(record.kept_serial(), 57u);
  record.record_installed_version("2.0");  // rewrites the settings without the serial
  EXPECT_EQ(gf::kept_serial(gf::load_settings(file)), 0u);
  EXPECT_EQ(record.kept_serial(), 57u);
  fs::remove(file);
  EXPECT_EQ(record.kept_serial(), 57u);

  // Either copy alone is enough, and the higher one counts.
  write_file(file, "{\"manifest_serial\": 60}");
  EXPECT_EQ(record.kept_serial(), 60u);
  fs::remove(gf::serial_file(file));
  EXPECT_EQ(record.kept_serial(), 60u);

  // Keeping a lower one (another patcher got further meanwhile) lowers neither.
  write_file(gf::serial_file(file), "70");
  record.keep_serial(65);
  EXPECT_EQ(read_file(gf::serial_file(file)), "70");
  EXPECT_EQ(gf::kept_serial(gf::load_settings(file)), 70u);
}

TEST(KeptSerialFile, OnlyAWholeNumberCounts) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"42", 42},
      {"42\r\n", 42},
      {" 7 ", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"", 0},
      {"18446744073709551616", 0},
      {"-3", 0},
      {"+3", 0},
      {"4.5", 0},
      {"0x10", 0},
      {"42 43", 0},
      {"\xEF\xBB\xBF" "42", 0},
  };
  for (const auto& [text, serial] : cases) EXPECT_EQ(gf::parse_serial_text(text), serial) << text;

  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  write_file(gf::serial_file(file), "12\n");
  EXPECT_EQ(gf::SettingsReleaseRecord(file).kept_serial(), 12u);
  write_file(gf::serial_file(file), "twelve");
  EXPECT_EQ(gf::SettingsReleaseRecord(file).kept_serial(), 0u);
}

// The window's run and the patcher's update write keys of their own from two threads:
// neither write undoes the other.
TEST(SettingsWrites, TwoThreadsKeepEachOthersKeys) {
  TempDir tmp;
  const fs::path file = tmp / "GlenFallowPatcher" / "settings.json";
  constexpr int EACH = 40;
  const auto writer = [&file](const std::string& prefix) {
    for (int i = 0; i < EACH; ++i) gf::update_settings(file, prefix + std::to_string(i), i);
  };
  {
    std::jthread run(writer, "run_"), update(writer, "update_");
  }
  const SettingsRecord record = gf::load_settings(file);
  for (const char* prefix : {"run_", "update_"})
    for (int i = 0; i < EACH; ++i) EXPECT_TRUE(record.contains(prefix + std::to_string(i))) << prefix << i;
}

#ifndef _WIN32
// Two programs (two patchers, or a patcher and its update) write keys of their own at once:
// the writes take turns across processes, so neither undoes the other.
TEST(SettingsWrites, TwoProgramsKeepEachOthersKeys) {
  TempDir tmp;
  const fs::path file = tmp / "GlenFallowPatcher" / "settings.json";
  gf::update_settings(file, "install_dir", "D:\\Glen");
  constexpr int EACH = 60;
  const auto writer = [&file](const std::string& prefix) {
    for (int i = 0; i < EACH; ++i) gf::update_settings(file, prefix + std::to_string(i), i);
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      writer("other_");
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  writer("this_");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const SettingsRecord record = gf::load_settings(file);
  for (const char* prefix : {"this_", "other_"})
    for (int i = 0; i < EACH; ++i) EXPECT_TRUE(record.contains(prefix + std::to_string(i))) << prefix << i;
}
#endif

}  // namespace
