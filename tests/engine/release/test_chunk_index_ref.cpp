// The optional "chunkIndex" of a manifest entry: taken only in its exact form, ignored
// otherwise (the file is then fetched whole), never an error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/release/manifest.h"

namespace {

using Json = nlohmann::ordered_json;
// A well-formed digest, so rows that test the path or the size cannot be refused because of it.
const std::string SHA(64, 'a');

// Puts the value into an otherwise complete entry, so an empty result comes from the chunkIndex
// itself.
std::optional<gf::ChunkIndexRef> ref_of(const Json& chunk_index) {
  return gf::ManifestEntry(Json{{"path", "a.pak"}, {"size", 1}, {"sha256", SHA}, {"chunkIndex", chunk_index}})
      .chunk_index();
}

TEST(ChunkIndexRef, TakesThePlainFormAndIgnoresEveryOther) {
  // The digest goes in as 64 capital letters and must come out in lower case, so later comparisons
  // need only one form.
  const auto ok = ref_of({{"path", "chunks/x-1_y.gfci"}, {"size", 360}, {"sha256", std::string(64, 'A')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path, "chunks/x-1_y.gfci");
  EXPECT_EQ(ok->size, 360u);
  EXPECT_EQ(ok->sha256, std::string(64, 'a'));
  // An entry without the key gives the same empty result as one with a bad value.
  EXPECT_FALSE(gf::ManifestEntry(Json{{"path", "a.pak"}}).chunk_index());

  struct Case {
    const char* name;
    Json value;
  };
  // Each row breaks one rule and keeps its other fields valid, so dropping a single check makes
  // its row fail.
  const std::vector<Case> cases = {
      {"not an object", "chunks/x.gfci"},
      {"climbs out", {{"path", "../x.gfci"}, {"size", 1}, {"sha256", SHA}}},
      {"inner climb", {{"path", "chunks/../../x.gfci"}, {"size", 1}, {"sha256", SHA}}},
      {"absolute", {{"path", "/etc/x"}, {"size", 1}, {"sha256", SHA}}},
      {"another host", {{"path", "http://evil/x"}, {"size", 1}, {"sha256", SHA}}},
      {"escaped", {{"path", "chunks/%2e%2e/x"}, {"size", 1}, {"sha256", SHA}}},
      {"query", {{"path", "x?y"}, {"size", 1}, {"sha256", SHA}}},
      {"empty component", {{"path", "chunks//x"}, {"size", 1}, {"sha256", SHA}}},
      {"backslash", {{"path", "chunks\\x"}, {"size", 1}, {"sha256", SHA}}},
      {"negative size", {{"path", "x"}, {"size", -1}, {"sha256", SHA}}},
      {"size as text", {{"path", "x"}, {"size", "1"}, {"sha256", SHA}}},
      {"short digest", {{"path", "x"}, {"size", 1}, {"sha256", "abc"}}},
      {"digest not hex", {{"path", "x"}, {"size", 1}, {"sha256", std::string(64, 'g')}}},
      {"no path", {{"size", 1}, {"sha256", SHA}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad value must give an empty result; an exception would leave the loop and fail the test.
    EXPECT_FALSE(ref_of(c.value));
  }
}

}  // namespace
