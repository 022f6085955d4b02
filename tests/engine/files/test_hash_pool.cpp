#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/files/digest.h"
#include "engine/files/hash_pool.h"
#include "support/noise.h"

namespace {

std::string sha_of(const std::string& s) {
  gf::Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

// Many files at once, their blocks of every size handed over in turns: each digest is
// its own file's, in order, and a reset forgets what came before it.
TEST(HashPool, EachLaneHashesItsOwnBlocksInOrder) {
  gf::HashPool pool(3);
  constexpr int FILES = 12;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<gf::HashLane>> lanes;
  for (int i = 0; i < FILES; ++i) {
    contents.push_back(gf::test::noise(100000 + 37771 * i, i));
    lanes.push_back(pool.lane(65536));
  }
  lanes[5]->add(std::vector<char>(1000, 'x'));
  lanes[5]->reset();
  std::vector<std::size_t> at(FILES, 0);
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < FILES; ++i) {
      const std::size_t n = std::min<std::size_t>(contents[i].size() - at[i], 1 + (at[i] * 7 + i * 131) % 65536);
      if (n == 0) continue;
      std::vector<char> block = lanes[i]->spare();
      block.assign(contents[i].begin() + static_cast<std::ptrdiff_t>(at[i]),
                   contents[i].begin() + static_cast<std::ptrdiff_t>(at[i] + n));
      lanes[i]->add(std::move(block));
      at[i] += n;
      more = true;
    }
  }
  for (int i = 0; i < FILES; ++i) EXPECT_EQ(lanes[i]->hex_digest(), sha_of(contents[i])) << "file " << i;
  EXPECT_EQ(pool.lane(10)->hex_digest(), sha_of(""));
}

}  // namespace
