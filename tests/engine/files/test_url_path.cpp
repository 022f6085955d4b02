#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// A file's URL ends with a query naming its content: the manifest's digest, lowercase, so
// both spellings of one digest make one URL; nothing else of the manifest reaches the query.
TEST(UrlPath, AFileUrlNamesItsContentAndOnlyItsDigestReachesTheQuery) {
  const std::string sha(64, 'a');
  struct Case {
    const char* name;
    nlohmann::ordered_json entry;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"digest", {{"path", "data/a b.pak"}, {"sha256", sha}}, "data/a%20b.pak?sha256=" + sha},
      {"uppercase digest", {{"path", "gh.exe"}, {"sha256", std::string(64, 'A')}}, "gh.exe?sha256=" + sha},
      {"a digest too short", {{"path", "gh.exe"}, {"sha256", sha.substr(1)}}, "gh.exe"},
      {"not hex", {{"path", "gh.exe"}, {"sha256", sha.substr(8) + "&x=1#/../"}}, "gh.exe"},
      {"no digest", {{"path", "gh.exe"}}, "gh.exe"},
      {"a path holding a query of its own", {{"path", "a?sha256=" + sha}, {"sha256", sha}},
       "a%3Fsha256=" + sha + "?sha256=" + sha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = gf::file_url_path(gf::ManifestEntry(c.entry));
    EXPECT_EQ(tail, c.tail);
    // Without its query the URL is the file's plain one, whatever the path held.
    EXPECT_EQ(gf::without_content_query("http://h/client/" + tail),
              "http://h/client/" + gf::url_path(c.entry["path"].get<std::string>()));
  }
}

}  // namespace
