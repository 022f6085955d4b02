#pragma once
// Content-defined chunks of a big client file and the index that lists them. The publisher
// writes an index beside the release; a patcher that holds an older copy of the file cuts
// that copy with the same chunker, keeps every chunk it already has and fetches the rest.
// Cut points depend only on the bytes just before them, so an insertion or a removal moves
// the boundaries near the edit and nowhere else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace gf {

class RegularFileReader;

// Chunk sizes: no cut before min_size, one at max_size at the latest, about avg_size on
// average. avg_size is a power of two.
struct ChunkParams {
  std::uint32_t min_size = 16 * 1024;
  std::uint32_t avg_size = 64 * 1024;
  std::uint32_t max_size = 256 * 1024;
};

// Files at least this big get an index when a release is built.
inline constexpr std::uint64_t DEFAULT_INDEX_THRESHOLD = 4u * 1024 * 1024;

// Finds cut points in a stream of bytes (a Gear rolling hash with a stricter mask before
// the average size and a looser one after it, which keeps sizes close to the average).
class Chunker {
 public:
  explicit Chunker(const ChunkParams& params = {});
  // Looks at data[0..size) as the continuation of the current chunk. Returns the number of
  // bytes up to and including the next cut (the chunk then ends there and a new one
  // begins), or `size` with no cut in it.
  std::size_t next_cut(const unsigned char* data, std::size_t size, bool& cut);

 private:
  ChunkParams params_;
  std::uint64_t mask_small_ = 0;  // before avg_size: harder to hit
  std::uint64_t mask_large_ = 0;  // from avg_size on: easier
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;  // bytes of the current chunk so far
};

using ChunkDigest = std::array<unsigned char, 32>;  // SHA-256 of the chunk

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkDigest digest{};
};

struct ChunkIndex {
  ChunkParams params;
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;  // in file order, covering the file exactly
};

// Cuts the file at `path` into chunks. Reads it once in CHUNK blocks; throws
// std::runtime_error naming the file when it can't be read, gf::Stopped on a stop.
// `on_bytes(n)` is told of every block read.
ChunkIndex chunk_file(const std::filesystem::path& path, const ChunkParams& params = {}, std::stop_token stop = {},
                      const std::function<void(std::uint64_t)>& on_bytes = {});
// The same for a file already open, read up to the size it had when opened. Throws
// std::runtime_error when it can't be read that far.
ChunkIndex chunk_file(RegularFileReader& file, const ChunkParams& params = {}, std::stop_token stop = {},
                      const std::function<void(std::uint64_t)>& on_bytes = {});

// The index as published: "GFCHUNK1", the three sizes (u32), the file size and the chunk
// count (u64), then every chunk's length (u32) and SHA-256; integers little-endian.
std::string serialize_chunk_index(const ChunkIndex& index);

// Reads a published index, or throws std::runtime_error saying what is wrong with it: a
// foreign or cut-off file, sizes outside sane bounds, chunks that don't add up to the size.
ChunkIndex parse_chunk_index(const std::string& bytes);

// The file's index as build names it below the release: by the file's own digest, so
// that equal files share one index and a changed file never reuses a stale one.
std::string chunk_index_name(const std::string& file_sha256);

}  // namespace gf
