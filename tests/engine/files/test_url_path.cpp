#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/files/url_path.h"

namespace {

// How a manifest path stands in its file's URL: paths that could stand there as they are
// keep exactly the URL they always had; the rest are percent-encoded byte by byte.
TEST(UrlPath, PercentEncodesWhatAUrlPathCannotHold) {
  struct Case {
    std::string path, url;
  };
  const std::vector<Case> cases = {
      {"gh.exe", "gh.exe"},
      {"data/maps/A-b_c.~1.map", "data/maps/A-b_c.~1.map"},
      // RFC 3986 allows the sub-delims, ":" and "@" in a path: a release that used them is
      // fetched from the URL it always was.
      {"mods/x+y(1)!,;=@$&'*:z.pak", "mods/x+y(1)!,;=@$&'*:z.pak"},
      {"tracks/mushroom/Mushroom 1.png", "tracks/mushroom/Mushroom%201.png"},
      {"a#b.txt", "a%23b.txt"},
      {"what?.txt", "what%3F.txt"},
      {"100%.txt", "100%25.txt"},
      {"%41.txt", "%2541.txt"},  // never read as an escape of its own
      {"\xC3\xA9/\xC3\xBC.pak", "%C3%A9/%C3%BC.pak"},
      {"\xE5\xB1\xB1/\xF0\x9F\x8E\xAE", "%E5%B1%B1/%F0%9F%8E%AE"},
      {"q\"<>\\^`{|}[]", "q%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {std::string("c\x01\x7F", 3), "c%01%7F"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gf::url_path(c.path), c.url) << c.path;
}

}  // namespace
