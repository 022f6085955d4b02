// The player's bandwidth limit in the settings file: how "download_limit_kib" is read, and
// that everything the patcher writes keeps it as the player wrote it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/settings.h"
#include "state/settings_record.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;

TEST(DownloadLimit, ReadFromTheSettingsRecord) {
  struct Row {
    const char* json;
    std::uint64_t bytes_per_second;
  };
  const std::vector<Row> rows = {
      {R"({})", 0},
      {R"({"download_limit_kib": 0})", 0},
      {R"({"download_limit_kib": 512})", 512 * 1024},
      {R"({"download_limit_kib": 512.0})", 512 * 1024},
      {R"({"download_limit_kib": "2048"})", 2048 * 1024},
      {R"({"download_limit_kib": 1.5})", 1024},
      {R"({"download_limit_kib": 0.5})", 0},
      {R"({"download_limit_kib": -100})", 0},
      {R"({"download_limit_kib": "fast"})", 0},
      {R"({"download_limit_kib": "1e3"})", 0},
      {R"({"download_limit_kib": null})", 0},
      {R"({"download_limit_kib": true})", 0},
      {R"({"download_limit_kib": [512]})", 0},
      {R"({"download_limit_kib": 18014398509481984})", 0},  // more than 2^64 bytes a second
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(gf::download_limit(gf::parse_settings_text(row.json)), row.bytes_per_second);
  }
}

// The patcher never writes the key; its own writes (the folder, the version, the serial)
// leave the player's value exactly as it was.
TEST(DownloadLimit, KeptThroughThePatchersWrites) {
  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  gf::test::write_file(file, "{\n  \"download_limit_kib\": \"300\",\n  \"install_dir\": \"C:\\\\Glen\"\n}");
  gf::remember_game_folder(file, "D:\\Games\\Glen");
  auto record = gf::settings_record(file);
  record->record_installed_version("1.5");
  record->keep_serial(44);
  const gf::SettingsRecord after = gf::load_settings(file);
  EXPECT_EQ(after.at("download_limit_kib"), "300");
  EXPECT_EQ(after.begin().key(), "download_limit_kib");
  EXPECT_EQ(gf::download_limit(after), 300u * 1024);
  EXPECT_EQ(after.at("installed_version"), "1.5");
}

}  // namespace
