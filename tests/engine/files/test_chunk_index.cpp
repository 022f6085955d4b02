#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/files/chunk_index.h"
#include "support/noise.h"
#include "support/temp_dir.h"

using gf::test::TempDir;
using gf::test::write_file;

namespace {

using gf::test::noise;

gf::ChunkIndex chunks_of(const TempDir& tmp, const std::string& content) {
  const auto file = tmp / "f.bin";
  write_file(file, content);
  return gf::chunk_file(file);
}

// How many chunks of `after` the file `before` doesn't hold.
std::size_t new_chunks(const gf::ChunkIndex& before, const gf::ChunkIndex& after) {
  std::set<gf::ChunkDigest> have;
  for (const auto& c : before.chunks) have.insert(c.digest);
  std::size_t n = 0;
  for (const auto& c : after.chunks) n += have.count(c.digest) ? 0 : 1;
  return n;
}

TEST(Chunker, CutsWithinTheSizeBoundsAndCoversTheFile) {
  TempDir tmp;
  const std::string data = noise(8 << 20, 1);
  const gf::ChunkIndex index = chunks_of(tmp, data);
  const gf::ChunkParams p;
  ASSERT_GT(index.chunks.size(), 8u);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const auto& c = index.chunks[i];
    EXPECT_EQ(c.offset, at);
    EXPECT_LE(c.length, p.max_size);
    if (i + 1 < index.chunks.size()) {
      EXPECT_GE(c.length, p.min_size);
    }
    at += c.length;
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(index.file_size, data.size());
  // Close to the average: neither all at the minimum nor all at the maximum.
  const double mean = static_cast<double>(data.size()) / static_cast<double>(index.chunks.size());
  EXPECT_GT(mean, 40 * 1024.0);
  EXPECT_LT(mean, 120 * 1024.0);
}

// An edit costs the chunks around it, never everything after it: an insertion moves every
// later byte, which blocks of a fixed size would never survive.
TEST(Chunker, FindsTheChunksAfterAnEditAgain) {
  TempDir tmp;
  const std::string base = noise(6 << 20, 2);
  const gf::ChunkIndex before = chunks_of(tmp, base);
  struct Case {
    const char* name;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"insertion", base.substr(0, 3 << 20) + noise(1000, 3) + base.substr(3 << 20)},
      {"removal", base.substr(0, 2 << 20) + base.substr((2 << 20) + 5000)},
      {"overwrite", base.substr(0, 1 << 20) + noise(100, 4) + base.substr((1 << 20) + 100)},
      {"insertion at the start", noise(7, 5) + base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gf::ChunkIndex after = chunks_of(tmp, c.after);
    // A few chunks around the edit (until a cut falls where one fell before), of about 50
    // in the file: the rest are found again, wherever they moved.
    EXPECT_LE(new_chunks(before, after), 8u);
  }
  // Equal content gives equal chunks, wherever it sits in the file.
  EXPECT_EQ(new_chunks(before, chunks_of(tmp, base)), 0u);
}

// Cut points are part of the index format: a patcher that cut elsewhere than the publisher's
// gfmanifest would find none of its chunks. These lengths are what published indexes hold;
// they must come out the same whether the bytes arrive at once or in pieces of any size.
TEST(Chunker, CutsWherePublishedIndexesCut) {
  struct Case {
    const char* name;
    std::string data;
    gf::ChunkParams params;
    std::vector<std::uint64_t> lengths;  // the last one without a cut after it
  };
  const std::vector<Case> cases = {
      {"default sizes", noise(1 << 20, 7), {},
       {67843, 67312, 94898, 87177, 65795, 76152, 170153, 69246, 75460, 116283, 107183, 51074}},
      {"small sizes, cut at the largest in zeros", noise(96 * 1024, 8) + std::string(20000, '\0') + noise(5000, 9),
       {1024, 4096, 8192},
       {4791, 5131, 6987, 5172, 7533, 6500, 1671, 6194, 4899, 4211, 1308, 4230,
        4437, 5124, 5491, 4734, 4222, 4631, 4504, 5119, 8192, 8192, 5105, 4926}},
      {"all sizes equal", noise(10000, 10), {2048, 2048, 2048}, {2048, 2048, 2048, 2048, 1808}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {c.data.size(), std::size_t{1}, std::size_t{63}, std::size_t{4096}, std::size_t{70001}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      gf::Chunker chunker(c.params);
      std::vector<std::uint64_t> lengths;
      std::uint64_t current = 0;
      const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
      for (std::size_t at = 0; at < c.data.size();) {
        const std::size_t end = std::min(c.data.size(), at + piece);
        while (at < end) {
          bool cut = false;
          const std::size_t n = chunker.next_cut(bytes + at, end - at, cut);
          at += n;
          current += n;
          if (cut) {
            lengths.push_back(current);
            current = 0;
          }
        }
      }
      if (current > 0) lengths.push_back(current);
      EXPECT_EQ(lengths, c.lengths);
    }
  }
}

TEST(ChunkIndex, ReadsBackWhatItWrote) {
  TempDir tmp;
  const gf::ChunkIndex index = chunks_of(tmp, noise(1 << 20, 6));
  const gf::ChunkIndex back = gf::parse_chunk_index(gf::serialize_chunk_index(index));
  EXPECT_EQ(back.file_size, index.file_size);
  ASSERT_EQ(back.chunks.size(), index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    EXPECT_EQ(back.chunks[i].offset, index.chunks[i].offset);
    EXPECT_EQ(back.chunks[i].length, index.chunks[i].length);
    EXPECT_EQ(back.chunks[i].digest, index.chunks[i].digest);
  }
  // An empty file has an index without chunks.
  EXPECT_TRUE(gf::parse_chunk_index(gf::serialize_chunk_index(chunks_of(tmp, ""))).chunks.empty());
}

TEST(ChunkIndex, RefusesWhatIsNoIndexOfAFile) {
  TempDir tmp;
  const std::string good = gf::serialize_chunk_index(chunks_of(tmp, noise(300000, 7)));
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::string le_zero(4, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"foreign magic", patched(0, "GFCHUNK2")},
      {"cut off", good.substr(0, good.size() - 1)},
      {"one entry too many", good + std::string(36, '\x01')},
      {"minimum below bounds", patched(8, std::string("\x10\0\0\0", 4))},
      {"average not a power of two", patched(12, std::string("\x01\x00\x01\x00", 4))},
      {"a chunk of no bytes", patched(36, le_zero)},
      {"a chunk beyond the maximum", patched(36, std::string("\0\0\x10\0", 4))},
      {"file size larger than the chunks", patched(20, std::string("\xff\xff\x0f\0", 4))},
      {"file size smaller than the chunks", patched(20, std::string("\x01\0\0\0", 4))},
      {"count past the data", patched(28, std::string("\xff\xff\xff\xff", 4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(gf::parse_chunk_index(c.bytes), std::runtime_error);
  }
}

}  // namespace
