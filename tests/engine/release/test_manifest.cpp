/*
 * Checks how a release manifest gets from raw bytes to usable values: the limits scan over the
 * JSON text, the reader, the file entries, the server list and the fetch from a test server. Most
 * tests are tables with accepted and refused input side by side, so a row must say which of the
 * two it expects. The reader's refusals arrive as exceptions and are matched on part of their
 * text. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/json_limits.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "support/test_server.h"

using gf::test::Response;
using gf::test::TestServer;
using Json = nlohmann::ordered_json;

namespace {

// Ends in a slash because the expected addresses are plain joins: no "baseUrl" gives BASE +
// "client/", an empty one gives BASE itself.
const std::string BASE = "http://patch.test/";

std::string repeated(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct ReadCase {
  const char* name;
  std::string body;
  // Expected on success:
  std::size_t files = 0;
  std::string base_url;
  // A JSON null counts as a version that is there, so {"gameVersion":null} expects Json(nullptr)
  // and not nullopt.
  std::optional<Json> version;  // none: no "gameVersion"
  // Expected on failure (empty: must succeed):
  std::string error;
};

// Depth and value counts as the reader sees them before parsing: text inside strings, escaped
// quotes included, doesn't count.
TEST(JsonLimits, Table) {
  struct Case {
    std::string text;
    int depth;
    std::size_t values;
    std::optional<std::string> why;
  };
  // A limit is the highest number still accepted. The rows fit a count of one, plus one for each
  // opening bracket and each comma outside strings: [1,2,3] gives 1 + 1 + 2 = 4, and the row with
  // "a" and "b" gives 1 + 3 + 1 = 5, one more than the values it really holds.
  const std::vector<Case> cases = {
      {"[1,2,3]", 1, 4, std::nullopt},
      {"[1,2,3]", 1, 3, "holds more than 3 values"},
      {"{\"a\":[1],\"b\":{}}", 2, 5, std::nullopt},
      {"{\"a\":[1],\"b\":{}}", 2, 4, "holds more than 4 values"},
      {"[[1]]", 1, 100, "nests more than 1 levels deep"},
      {"[[1]]", 2, 100, std::nullopt},
      {"[\"[[[,,,{{{\"]", 1, 2, std::nullopt},
      {"[\"\\\"[[,,\"]", 1, 2, std::nullopt},
      {"[\"\\\\\",[[1]]]", 1, 100, "nests more than 1 levels deep"},  // an escaped backslash ends no string
      {"", 1, 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gf::json_beyond_limits(c.text, c.depth, c.values), c.why) << c.text;
}

TEST(ReadManifest, Table) {
  // Encoding and nesting are judged before syntax: the cut-off sequence and the unclosed braces
  // are broken JSON too, yet report the earlier reason. The outer object is a level itself, so 63
  // lists inside it make exactly the 64 allowed. In the row of tiny values, 2,500,001 empty
  // objects and 2,500,000 commas together pass the limit of 5,000,000.
  const std::vector<ReadCase> cases = {
      {"no files key", R"({"gameVersion":"1.2"})", 0, BASE + "client/", Json("1.2"), ""},
      {"two files in order",
       R"({"files":[{"path":"b.bin","size":1,"sha256":"x"},{"path":"a.bin","size":2,"sha256":"y"}]})", 2,
       BASE + "client/", std::nullopt, ""},
      {"files null", R"({"files":null})", 0, "", std::nullopt, "\"files\" is null"},
      {"files not a list", R"({"files":{"a":1}})", 0, "", std::nullopt, "\"files\" is not a list"},
      {"baseUrl empty", R"({"baseUrl":""})", 0, BASE, std::nullopt, ""},
      {"baseUrl x/", R"({"baseUrl":"x/"})", 0, BASE + "x/", std::nullopt, ""},
      {"baseUrl a number", R"({"baseUrl":5})", 0, "", std::nullopt, "\"baseUrl\" is not text"},
      {"gameVersion a number", R"({"gameVersion":2.0})", 0, BASE + "client/", Json(2.0), ""},
      {"gameVersion null", R"({"gameVersion":null})", 0, BASE + "client/", Json(nullptr), ""},
      {"non-ASCII text", "{\"gameVersion\":\"r\xC3\xA9v \xF0\x9F\x8E\xAE\"}", 0, BASE + "client/",
       Json("r\xC3\xA9v \xF0\x9F\x8E\xAE"), ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0, "", std::nullopt, "byte-order mark"},
      {"stray byte", "{\"gameVersion\":\"\xFF\"}", 0, "", std::nullopt, "not valid UTF-8"},
      {"overlong slash", "{\"gameVersion\":\"\xC0\xAF\"}", 0, "", std::nullopt, "not valid UTF-8"},
      {"surrogate", "{\"gameVersion\":\"\xED\xA0\x80\"}", 0, "", std::nullopt, "not valid UTF-8"},
      {"above U+10FFFF", "{\"gameVersion\":\"\xF4\x90\x80\x80\"}", 0, "", std::nullopt, "not valid UTF-8"},
      {"cut-off sequence", "{\"gameVersion\":\"\xE2\x82", 0, "", std::nullopt, "not valid UTF-8"},
      {"syntax error", R"({"files":[)", 0, "", std::nullopt, "not valid JSON"},
      {"top level a list", R"([{"files":[]}])", 0, "", std::nullopt, "not a JSON object"},
      {"number past the range of a double", R"({"gameVersion":1e400})", 0, "", std::nullopt,
       "not valid JSON"},
      // Deep nesting fails before anything recursive runs over it.
      {"nested 100,000 deep", "{\"gameVersion\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 0,
       "", std::nullopt, "refused: it nests more than 64 levels"},
      {"nested 100,000 deep, unclosed", std::string(100000, '{'), 0, "", std::nullopt, "refused: it nests more than 64 levels"},
      {"nested 64 deep", "{\"gameVersion\":" + std::string(63, '[') + std::string(63, ']') + "}", 0,
       BASE + "client/", Json::parse(std::string(63, '[') + std::string(63, ']')), ""},
      {"five million tiny values", "{\"files\":[" + repeated("{},", 2500000) + "{}]}", 0, "", std::nullopt,
       "refused: it holds more than 5000000 values"},
      {"brackets inside text", "{\"gameVersion\":\"\\\"" + std::string(100, '[') + "\"}", 0, BASE + "client/",
       Json("\"" + std::string(100, '[')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const gf::Manifest m = gf::read_manifest(c.body, BASE);
      EXPECT_TRUE(c.error.empty()) << "expected failure: " << c.error;
      EXPECT_EQ(m.files.size(), c.files);
      EXPECT_EQ(m.base_url, c.base_url);
      EXPECT_EQ(m.game_version, c.version);
    } catch (const std::runtime_error& e) {
      // find() locates an empty text in any message, so the next check alone would let a
      // must-succeed row pass after an exception; this one catches it.
      EXPECT_FALSE(c.error.empty()) << "unexpected failure: " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The start-up check looks at "gameVersion" alone.
// The server list: blanks and empty entries dropped, and no more than the primary and
// MAX_MIRRORS mirrors kept, however many are listed.
TEST(ServerBases, Table) {
  struct Row {
    const char* name;
    std::size_t listed;
    // Counts the primary as well: 1 + 16 mirrors = 17.
    std::size_t kept;
  };
  const std::vector<Row> rows = {{"one", 1, 1}, {"a primary and 16 mirrors", 17, 17}, {"2,000 mirrors", 2001, 17}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string list;
    // Each address gets a blank on both sides and two semicolons, so the splitter meets an empty
    // entry after it.
    for (std::size_t i = 0; i < row.listed; ++i) list += " http://m" + std::to_string(i) + ".test/ ;;";
    const std::vector<std::string> bases = gf::split_server_bases(list);
    ASSERT_EQ(bases.size(), row.kept);
    EXPECT_EQ(bases.front(), "http://m0.test/");
    // With 17 kept the last is m16, so the leading entries stay and the tail is dropped; of 2,001
    // listed, 1,984 count as ignored.
    EXPECT_EQ(bases.back(), "http://m" + std::to_string(row.kept - 1) + ".test/");
    EXPECT_EQ(gf::ignored_mirrors(list), row.listed - row.kept);
  }
}

TEST(ReadGameVersion, IgnoresFilesAndBaseUrl) {
  // Both faulty keys would make read_manifest throw, so a result here shows that they are not
  // looked at.
  EXPECT_EQ(gf::read_game_version(R"({"files":null,"baseUrl":5,"gameVersion":"7"})"), std::optional<Json>("7"));
  EXPECT_EQ(gf::read_game_version(R"({"files":3})"), std::nullopt);
  EXPECT_EQ(gf::read_game_version(R"({"gameVersion":null})"), std::optional<Json>(nullptr));
  // The byte-order mark is refused here as in read_manifest, though the JSON after it is sound.
  EXPECT_THROW(gf::read_game_version("\xEF\xBB\xBF{\"gameVersion\":\"7\"}"), std::runtime_error);
}

TEST(ManifestEntry, KeysAreCheckedWhenRead) {
  // Building an entry checks nothing; the accessor for a key does. An unknown key such as "x" is
  // passed over.
  const gf::ManifestEntry good(Json::parse(R"({"path":"d/a.bin","size":12,"sha256":"AB","x":1})"));
  EXPECT_EQ(good.path(), "d/a.bin");
  EXPECT_EQ(good.size(), 12u);
  EXPECT_EQ(good.sha256(), "AB");
  // 12.0 is whole in value and is taken, while 1.5 below is refused. Reading the size needs no
  // "path".
  EXPECT_EQ(gf::ManifestEntry(Json::parse(R"({"size":12.0})")).size(), 12u);
  // Above 4,294,967,295, so a size cut to 32 bits would show here.
  EXPECT_EQ(gf::ManifestEntry(Json::parse(R"({"size":5000000000})")).size(), 5000000000u);

  struct Bad {
    std::string entry;
    int key;  // 0 path, 1 size, 2 sha256
    std::string error;
  };
  // The path is added in brackets where the entry has one, to tell which file is meant. An entry
  // that is bare text has no keys, so it fails like one without "path".
  const std::vector<Bad> bad = {
      {R"({"size":1,"sha256":"x"})", 0, "manifest entry has no \"path\""},
      {R"({"path":"a.bin","sha256":"x"})", 1, "manifest entry has no \"size\" (a.bin)"},
      {R"({"path":"a.bin","size":1})", 2, "manifest entry has no \"sha256\" (a.bin)"},
      {R"("a.bin")", 0, "manifest entry has no \"path\""},
      {R"({"path":7})", 0, "manifest entry \"path\" is not text"},
      {R"({"size":"12"})", 1, "manifest entry \"size\" is not a whole number"},
      {R"({"size":-1})", 1, "manifest entry \"size\" is not a whole number"},
      {R"({"size":1.5})", 1, "manifest entry \"size\" is not a whole number"},
      {R"({"size":true})", 1, "manifest entry \"size\" is not a whole number"},
      {R"({"sha256":null})", 2, "manifest entry \"sha256\" is not text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.entry);
    const gf::ManifestEntry e(Json::parse(b.entry));
    try {
      if (b.key == 0) (void)e.path();
      if (b.key == 1) (void)e.size();
      if (b.key == 2) (void)e.sha256();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& err) {
      // Position 0 means the message must begin with the expected text; more may follow it.
      EXPECT_EQ(std::string(err.what()).find(b.error), 0u) << err.what();
    }
  }
}

TEST(FetchManifest, ReadsFromTheServerAndKeepsFailureKinds) {
  // An unsigned build: no keys, nothing kept.
  const auto fetch = [](const std::string& base) {
    // With no keys a signature isn't needed: the server below has no route for one and the fetch
    // still succeeds.
    return gf::fetch_checked_manifest(gf::ManifestSource{base, 5, {}, {}, {}, {}, {}},
                                      std::chrono::system_clock::now(), false);
  };
  TestServer s;
  s.route("/manifest.json", Response::ok(R"({"gameVersion":"3","files":[{"path":"a"}]})"));
  const gf::Manifest m = gf::read_manifest(fetch(s.base_url()), s.base_url());
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.base_url, s.base_url() + "client/");
  EXPECT_EQ(gf::read_game_version(fetch(s.base_url())), std::optional<Json>("3"));

  TestServer empty;  // 404 for the manifest
  EXPECT_THROW(fetch(empty.base_url()), gf::NetworkError);
}

}  // namespace
