/*
 * Checks how a path from a release list is judged and turned into a local one. A table puts each
 * path to two separate questions, whether it is protected and whether it is never touched; the
 * second test covers splitting into components and joining them below a folder.
 */
#include <gtest/gtest.h>

#include "engine/paths.h"

namespace {

TEST(Paths, ProtectedAndNeverTouched) {
  struct Case {
    const char* path;
    bool is_protected, never_touched;
  };
  // Each protected row is also never touched, but not the reverse: absolute paths, colons, ".."
  // components and paths with no component left are barred without being protected.
  const std::vector<Case> cases = {
      {"Macros/a.txt", true, true},
      {"macros/x", true, true},
      {"data/Macros/a.txt", false, false},      // only at the top of the game folder
      {"MACROS/x", false, false},               // letter case matters
      {"Config\\ArcanePref.cfg", true, true},   // backslash separator
      {"Config/ArcaneLanguage.cfg", true, true},
      {"Config/Other.cfg", false, false},
      {"settingsV5.cfg.bak", true, true},       // patterns are prefixes
      {"GlenFallowPatcher.exe.manifest", true, true},
      {"DoubleFusion/cache/a/b", true, true},
      {"DoubleFusion/User.var", true, true},
      {"userOptions/keys.ini", true, true},
      {"Saves\\slot1", true, true},
      {"gh.exe", false, false},
      {"/etc/passwd", false, true},
      {"\\etc\\passwd", false, true},
      {"C:/x", false, true},
      {"a/b:stream", false, true},
      {"../x", false, true},
      {"a/../../x", false, true},
      {"a\\..\\x", false, true},
      {"", false, true},
      {".", false, true},
      {"./.", false, true},
      {"//", false, true},
      {"a//b/./c", false, false},
      {"..a/b..", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gf::is_protected(c.path), c.is_protected) << c.path;
    EXPECT_EQ(gf::is_never_touched(c.path), c.never_touched) << c.path;
  }
}

TEST(Paths, ComponentsAndLocalFile) {
  using V = std::vector<std::string>;
  EXPECT_EQ(gf::path_components("a//b/./c"), V({"a", "b", "c"}));
  EXPECT_EQ(gf::path_components("x\\y/z"), V({"x", "y", "z"}));
  EXPECT_EQ(gf::path_components("./gh.exe/"), V({"gh.exe"}));
  // Not reduced to b: a ".." is refused even where the result would stay inside.
  EXPECT_EQ(gf::path_components("a/../b"), std::nullopt);

  const std::filesystem::path folder = std::filesystem::path("game") / "dir";
  EXPECT_EQ(gf::local_file(folder, "a//b/./c.txt"), folder / "a" / "b" / "c.txt");
  // C3 A9 is é in UTF-8, so the name must be decoded as UTF-8 whatever the system's code page.
  EXPECT_EQ(gf::local_file(folder, "sub\\caf\xC3\xA9.dat"),
            folder / "sub" / std::filesystem::path(u8"caf\u00e9.dat"));
  EXPECT_THROW(gf::local_file(folder, "../x"), std::runtime_error);
}

}  // namespace
