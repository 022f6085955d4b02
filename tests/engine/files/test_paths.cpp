#include <gtest/gtest.h>

#include "engine/files/paths.h"

namespace {

TEST(Paths, ProtectedAndNeverTouched) {
  struct Case {
    std::string path;
    bool is_protected, never_touched;
  };
  const std::vector<Case> cases = {
      {"Macros/a.txt", true, true},
      {"macros/x", true, true},
      {"data/Macros/a.txt", false, false},      // only at the top of the game folder
      // Windows ignores letter case: so do the patterns (ASCII only).
      {"MACROS/m.txt", true, true},
      {"userOPTIONS/x.cfg", true, true},
      {"config\\arcanepref.CFG", true, true},
      {"glenfallowpatcher.exe", true, true},
      {"SettingsV5.CFG", true, true},
      // The same locations through "." components and doubled separators.
      {"./Macros/m.txt", true, true},
      {"Config//ArcanePref.cfg", true, true},
      {"DoubleFusion/./cache/x", true, true},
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
      {"..a/b", false, false},
      // Other spellings of a name on Windows: trailing dots and spaces dropped...
      {"gh.exe.", false, true},
      {"gh.exe ", false, true},
      {"..a/b..", false, true},
      {"Macros./m.txt", false, true},
      {"Macros /m.txt", false, true},
      {"data /x.pak", false, true},
      // ...devices, with or without an extension, in any case...
      {"CON", false, true},
      {"nul.txt", false, true},
      {"COM1", false, true},
      {"data/lpt9.dat", false, true},
      {"Aux.tar.gz", false, true},
      {"prn /x", false, true},
      {"com0", false, true},
      {"COM\xC2\xB9.txt", false, true},  // superscript one
      {"CONSOLE.txt", false, false},
      {"COM10", false, false},
      {"nullable.dat", false, false},
      {"data/com", false, false},
      // ...short names, which may stand for any long name...
      {"GH~1.EXE", false, true},
      {"data/PROGRA~12/x", false, true},
      {"~1", false, true},
      {"a~b.txt", false, false},
      {"backup~", false, false},
      // ...and a NUL byte, which ends the name where the system reads it.
      {std::string("gh.exe\0.txt", 11), false, true},
      {".hidden/a.b.c", false, false},
      // The rest of the patcher's installation, in any letter case and slash form...
      {"gfpatcher-cli.exe", true, true},
      {"GFMANIFEST.EXE", true, true},
      {"qt6core.dll", true, true},
      {"Qt6Gui.dll", true, true},
      {"./Qt6Widgets.DLL", true, true},
      {"LIBSTDC++-6.dll", true, true},
      {"libgcc_s_seh-1.dll", true, true},
      {"libwinpthread-1.dll", true, true},
      {"platforms/qwindows.dll", true, true},
      {"Platforms\\QWindows.dll", true, true},
      {"platforms//./qwindows.dll", true, true},
      {"data/gf_bg.png", true, true},
      {"DATA\\GF_BG.PNG", true, true},
      // ...as whole paths: the game's own DLLs and files of the same name elsewhere are updated.
      {"game.dll", false, false},
      {"Qt6Core.dll.bak", false, false},
      {"Qt6Network.dll", false, false},
      {"bin/Qt6Core.dll", false, false},
      {"qwindows.dll", false, false},
      {"platforms/qoffscreen.dll", false, false},
      {"data/gf_bg.png.old", false, false},
      {"data/world.pak", false, false},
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
  EXPECT_EQ(gf::path_components("a/../b"), std::nullopt);

  const std::filesystem::path folder = std::filesystem::path("game") / "dir";
  EXPECT_EQ(gf::local_file(folder, "a//b/./c.txt"), folder / "a" / "b" / "c.txt");
  EXPECT_EQ(gf::local_file(folder, "sub\\caf\xC3\xA9.dat"),
            folder / "sub" / std::filesystem::path(u8"caf\u00e9.dat"));
  EXPECT_THROW(gf::local_file(folder, "../x"), std::runtime_error);
}

}  // namespace
