/*
 * Checks how the settings record is turned into text, saved, loaded and located, and how the
 * starting folder and version are taken from it. Tests that touch the disk work in their own
 * temporary folder, mostly saving a record and then comparing the raw bytes or the record loaded
 * back; the others parse a record straight from JSON text. The two directions fail differently: a
 * file that can't be used loads as an empty object, while a save that can't be done throws.
 * Expected file text goes through native_breaks, because saved line breaks follow the platform.
 */
#include <gtest/gtest.h>

#include "engine/base/utf8_path.h"
#include "state/settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::SettingsRecord;
using gf::test::EnvGuard;
using gf::test::TempDir;
using gf::test::read_file;
using gf::test::write_file;

// Turns expected text into what the platform's file holds: on Windows "{\n}" becomes "{\r\n}",
// elsewhere it stays as it is.
std::string native_breaks(std::string text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
#else
  return text;
#endif
}

TEST(Settings, SerialisedTextIsExact) {
  struct Case {
    SettingsRecord record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SettingsRecord::object(), "{}"},
      {SettingsRecord::parse(R"({"install_dir":"C:\\Games\\Glen","installed_version":"1.4.2"})"),
       "{\n  \"install_dir\": \"C:\\\\Games\\\\Glen\",\n  \"installed_version\": \"1.4.2\"\n}"},
      {SettingsRecord::parse("{\"install_dir\":\"D:\\\\Jeux\\\\Caf\xC3\xA9 \xF0\x9F\x98\x80\"}"),
       "{\n  \"install_dir\": \"D:\\\\Jeux\\\\Caf\\u00e9 \\ud83d\\ude00\"\n}"},
      {SettingsRecord::parse(R"({"installed_version":2.0,"x":[],"y":{}})"),
       "{\n  \"installed_version\": 2.0,\n  \"x\": [],\n  \"y\": {}\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(gf::serialize_settings(c.record), native_breaks(c.text));
}

TEST(Settings, NonAsciiFolderReadsBackUnchanged) {
  TempDir tmp;
  // The folder "s" doesn't exist yet, so the save has to create it.
  const fs::path file = tmp / "s" / "settings.json";
  SettingsRecord record = SettingsRecord::object();
  record["install_dir"] = "D:\\Caf\xC3\xA9\\\xF0\x9F\x98\x80";
  gf::save_settings(record, file);
  const std::string text = read_file(file);
  // The loop variable is unsigned char because plain char may be signed; a byte such as 0xC3 would
  // then be negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(gf::load_settings(file), record);
}

TEST(Settings, UnreadableRecordsLoadEmpty) {
  TempDir tmp;
  write_file(tmp / "invalid.json", "{\"install_dir\": ");
  write_file(tmp / "array.json", "[{\"install_dir\": \"x\"}]");
  write_file(tmp / "bom.json", "\xEF\xBB\xBF{\"install_dir\": \"x\"}");
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  write_file(tmp / "badutf8.json", "{\"install_dir\": \"\xC3\x28\"}");
  // The brackets balance, so this is well-formed JSON and nothing but its nesting depth can get it
  // refused.
  write_file(tmp / "deep.json",
             "{\"install_dir\": \"x\", \"installed_version\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  fs::create_directories(tmp / "folder.json");
  const std::string record = "{\"install_dir\": \"x\"}";
  // JSON allows trailing spaces, so padding changes the size and nothing else. This file is one
  // byte over the cap and must be refused; at_cap.json is exactly at it and must load.
  write_file(tmp / "huge.json", record + std::string(gf::MAX_SETTINGS_BYTES + 1 - record.size(), ' '));
  write_file(tmp / "at_cap.json", record + std::string(gf::MAX_SETTINGS_BYTES - record.size(), ' '));
  EXPECT_EQ(gf::load_settings(tmp / "at_cap.json").dump(), R"({"install_dir":"x"})");
  for (const char* name : {"missing.json", "invalid.json", "array.json", "bom.json", "badutf8.json",
                           "deep.json", "folder.json", "huge.json"}) {
    const SettingsRecord r = gf::load_settings(tmp / name);
    // The result must be an empty object, not null, so that callers can look up and add keys
    // without checking first.
    EXPECT_TRUE(r.is_object() && r.empty()) << name << ": " << r.dump();
  }
}

TEST(Settings, RecordingVersionKeepsOtherKeysAndAppends) {
  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  // "zeta" comes first on purpose: a record that sorted its keys would move it behind
  // "install_dir", while one that keeps insertion order leaves it in front and appends the new
  // key.
  write_file(file, "{\"zeta\": 1, \"install_dir\": \"C:\\\\G\"}");
  SettingsRecord r = gf::load_settings(file);
  r["installed_version"] = "1.5";
  gf::save_settings(r, file);
  EXPECT_EQ(read_file(file),
            native_breaks("{\n  \"zeta\": 1,\n  \"install_dir\": \"C:\\\\G\",\n  \"installed_version\": \"1.5\"\n}"));
  r["installed_version"] = "1.6";  // an existing key keeps its place
  gf::save_settings(r, file);
  EXPECT_EQ(gf::load_settings(file).dump(), R"({"zeta":1,"install_dir":"C:\\G","installed_version":"1.6"})");
}

TEST(KeptSerial, ReadFromTheSettingsRecord) {
  EXPECT_EQ(gf::kept_serial(SettingsRecord::object()), 0u);
  EXPECT_EQ(gf::kept_serial(SettingsRecord::parse(R"({"install_dir":"x","manifest_serial":1765800000})")), 1765800000u);
  // A string, a negative number, a fraction and a record that isn't an object all read as 0, the
  // same answer as for a missing key.
  for (const char* odd : {R"({"manifest_serial":"42"})", R"({"manifest_serial":-3})", R"({"manifest_serial":4.5})",
                          "[]"})
    EXPECT_EQ(gf::kept_serial(SettingsRecord::parse(odd)), 0u) << odd;
}

TEST(Settings, FileLocationFollowsEnvironment) {
  TempDir home;
  // Both variables that may name the home folder point to the same place, so the expected paths
  // hold on each platform.
  EnvGuard h("HOME", gf::path_to_utf8(home.path()));
  EnvGuard p("USERPROFILE", gf::path_to_utf8(home.path()));
  const fs::path tail = fs::path("GlenFallowPatcher") / "settings.json";
  {
    EnvGuard a("APPDATA", gf::path_to_utf8(home / "Roaming"));
    EXPECT_EQ(gf::settings_file(), home / "Roaming" / tail);
  }
  {
    EnvGuard a("APPDATA", std::nullopt);
    // Without APPDATA the patcher's folder sits directly in the home folder, with no "Roaming"
    // level between.
    EXPECT_EQ(gf::settings_file(), home.path() / tail);
  }
  {
    EnvGuard a("APPDATA", std::string());
#ifdef _WIN32
    // The C runtime can't hold an empty variable: setting it empty removes it.
    EXPECT_EQ(gf::settings_file(), home.path() / tail);
#else
    EXPECT_EQ(gf::settings_file(), tail);  // relative: below the working directory
#endif
  }
}

TEST(Settings, SaveReplacesWholeFileAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path file = tmp / "a" / "b" / "settings.json";
  // The old content is far longer than the new record, so writing over it in place without
  // truncating would leave a tail of x's.
  write_file(file, std::string(5000, 'x'));
  SettingsRecord r = SettingsRecord::object();
  r["install_dir"] = "C:\\G";
  gf::save_settings(r, file);
  EXPECT_EQ(read_file(file), native_breaks("{\n  \"install_dir\": \"C:\\\\G\"\n}"));
  // The whole folder is listed, so a leftover temporary shows up whatever its name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(Settings, FailedSaveThrowsAndKeepsOldFile) {
  TempDir tmp;
  // A file used as the parent folder makes the save fail before there is a target to replace.
  write_file(tmp / "blocker", "not a folder");
  SettingsRecord r = SettingsRecord::object();
  r["install_dir"] = "x";
  EXPECT_THROW(gf::save_settings(r, tmp / "blocker" / "settings.json"), std::runtime_error);
  EXPECT_EQ(read_file(tmp / "blocker"), "not a folder");

  // The target is a folder: the rename fails, the folder stays and no temporary is left.
  fs::create_directories(tmp / "dir.json" / "inner");
  try {
    gf::save_settings(r, tmp / "dir.json");
    ADD_FAILURE() << "saving over a folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("dir.json"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(tmp / "dir.json" / "inner"));
  EXPECT_FALSE(fs::exists(tmp / "dir.json.tmp"));
}

TEST(Settings, InitialFolderAndVersion) {
  // The test binary's folder holds no gh.exe, so detection gives nothing here.
  ASSERT_FALSE(gf::detect_install_dir().has_value());
  // A missing, empty or non-string install_dir gives this default. A usable one is taken as
  // written and, as the last row shows, read as UTF-8.
  const fs::path fallback(gf::DEFAULT_INSTALL_DIR);
  const std::vector<std::pair<const char*, fs::path>> folders = {
      {R"({})", fallback},
      {R"({"install_dir": ""})", fallback},
      {R"({"install_dir": 5})", fallback},
      {R"({"install_dir": "D:\\Games\\Glen"})", fs::path("D:\\Games\\Glen")},
      {"{\"install_dir\": \"/srv/caf\xC3\xA9\"}", gf::path_from_utf8("/srv/caf\xC3\xA9")},
  };
  for (const auto& [text, folder] : folders)
    EXPECT_EQ(gf::initial_install_dir(SettingsRecord::parse(text)), folder) << text;

  EXPECT_EQ(gf::initial_installed_version(SettingsRecord::parse(R"({})")), std::nullopt);
  EXPECT_EQ(gf::initial_installed_version(SettingsRecord::parse(R"({"installed_version": null})")),
            std::nullopt);
  // An empty string counts as a recorded version, unlike null or a missing key, and the number 2.0
  // is passed on as a number, not as text.
  EXPECT_EQ(gf::initial_installed_version(SettingsRecord::parse(R"({"installed_version": ""})")),
            gf::VersionLabel(""));
  EXPECT_EQ(gf::initial_installed_version(SettingsRecord::parse(R"({"installed_version": 2.0})")),
            gf::VersionLabel(2.0));
}

}  // namespace
