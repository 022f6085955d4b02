#include "engine/files/chunk_index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace {

constexpr char MAGIC[8] = {'G', 'F', 'C', 'H', 'U', 'N', 'K', '1'};
constexpr std::size_t HEADER_SIZE = 8 + 3 * 4 + 2 * 8;
constexpr std::size_t ENTRY_SIZE = 4 + 32;
// The hash forgets a byte after 64 more: bytes further than that before the smallest cut
// can't decide it, so they are skipped unhashed.
constexpr std::uint32_t WINDOW = 64;

// One random 64-bit value per byte value. The table is part of the index format: it must
// never change, or old indexes would cut elsewhere than new patchers.
struct GearTable {
  std::uint64_t v[256];
  constexpr GearTable() : v() {
    std::uint64_t x = 0x6766706174636832ull;  // any fixed seed
    for (auto& e : v) {
      // splitmix64
      x += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      e = z ^ (z >> 31);
    }
  }
};
constexpr GearTable GEAR;

std::uint64_t top_bits(unsigned bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

bool params_sane(const ChunkParams& p) {
  return p.min_size >= 1024 && p.max_size <= 16u * 1024 * 1024 && p.min_size <= p.avg_size &&
         p.avg_size <= p.max_size && std::has_single_bit(p.avg_size) && p.avg_size >= 1024;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get(const std::string& in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

Chunker::Chunker(const ChunkParams& params) : params_(params) {
  if (!params_sane(params_)) throw std::invalid_argument("chunk sizes out of range");
  const auto bits = static_cast<unsigned>(std::countr_zero(params_.avg_size));
  mask_small_ = top_bits(bits + 2);
  mask_large_ = top_bits(bits >= 2 ? bits - 2 : 0);
}

std::size_t Chunker::next_cut(const unsigned char* data, std::size_t size, bool& cut) {
  cut = false;
  // The state lives in locals: through `data` (bytes may alias anything) the compiler
  // would otherwise store and reload the members at every byte. The sizes split the
  // chunk into stretches that each need one test per byte at most.
  std::uint64_t hash = hash_;
  std::uint64_t length = length_;
  std::size_t i = 0;
  const std::uint64_t unhashed = params_.min_size > WINDOW ? params_.min_size - WINDOW : 0;
  if (length < unhashed) {
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(size, unhashed - length));
    i += skip;
    length += skip;
  }
  // How many of the bytes left keep the chunk at most `last` long.
  auto room = [&](std::uint64_t last) {
    return length >= last ? std::size_t{0} : static_cast<std::size_t>(std::min<std::uint64_t>(size - i, last - length));
  };
  // Below min_size: hashed, never a cut.
  {
    const std::size_t n = room(params_.min_size - 1);
    for (std::size_t k = 0; k < n; ++k) hash = (hash << 1) + GEAR.v[data[i + k]];
    i += n;
    length += n;
  }
  // Hashes bytes while the chunk stays at most `last` long; true at a cut by `mask`.
  auto scan = [&](std::uint64_t last, std::uint64_t mask) {
    const std::size_t n = room(last);
    const unsigned char* p = data + i;
    for (std::size_t k = 0; k < n; ++k) {
      hash = (hash << 1) + GEAR.v[p[k]];
      if ((hash & mask) == 0) {
        i += k + 1;
        length += k + 1;
        return true;
      }
    }
    i += n;
    length += n;
    return false;
  };
  bool at_cut = scan(params_.avg_size - 1, mask_small_) || scan(params_.max_size - 1, mask_large_);
  if (!at_cut && i < size) {
    // The chunk reaches max_size with this byte.
    ++i;
    at_cut = true;
  }
  if (at_cut) {
    cut = true;
    hash_ = 0;
    length_ = 0;
    return i;
  }
  hash_ = hash;
  length_ = length;
  return size;
}

ChunkIndex chunk_file(const std::filesystem::path& path, const ChunkParams& params, std::stop_token stop,
                      const std::function<void(std::uint64_t)>& on_bytes) {
  const FilePtr f = open_file(path, "rb");
  if (!f) {
    const std::error_code ec(errno, std::generic_category());
    throw std::runtime_error("Could not read " + path_to_utf8(path) + ": " + ec.message());
  }
  ChunkIndex index;
  index.params = params;
  Chunker chunker(params);
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 set-up failed");
  std::vector<unsigned char> block(CHUNK);
  std::uint64_t offset = 0;       // of the current chunk
  std::uint64_t chunk_length = 0;
  auto end_chunk = [&] {
    Chunk c;
    c.offset = offset;
    c.length = static_cast<std::uint32_t>(chunk_length);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), c.digest.data(), &n);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    index.chunks.push_back(c);
    offset += chunk_length;
    chunk_length = 0;
  };
  for (;;) {
    if (stop.stop_requested()) throw Stopped();
    const std::size_t got = std::fread(block.data(), 1, block.size(), f.get());
    if (got == 0) {
      if (std::ferror(f.get())) throw std::runtime_error("Could not read " + path_to_utf8(path));
      break;
    }
    std::size_t at = 0;
    while (at < got) {
      bool cut = false;
      const std::size_t n = chunker.next_cut(block.data() + at, got - at, cut);
      EVP_DigestUpdate(ctx.get(), block.data() + at, n);
      chunk_length += n;
      at += n;
      if (cut) end_chunk();
    }
    if (on_bytes) on_bytes(got);
  }
  if (chunk_length > 0) end_chunk();
  index.file_size = offset;
  return index;
}

std::string serialize_chunk_index(const ChunkIndex& index) {
  std::string out(MAGIC, sizeof MAGIC);
  out.reserve(HEADER_SIZE + index.chunks.size() * ENTRY_SIZE);
  put32(out, index.params.min_size);
  put32(out, index.params.avg_size);
  put32(out, index.params.max_size);
  put64(out, index.file_size);
  put64(out, index.chunks.size());
  for (const Chunk& c : index.chunks) {
    put32(out, c.length);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

ChunkIndex parse_chunk_index(const std::string& bytes) {
  if (bytes.size() < HEADER_SIZE || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
    throw std::runtime_error("not a chunk index");
  ChunkIndex index;
  index.params.min_size = static_cast<std::uint32_t>(get(bytes, 8, 4));
  index.params.avg_size = static_cast<std::uint32_t>(get(bytes, 12, 4));
  index.params.max_size = static_cast<std::uint32_t>(get(bytes, 16, 4));
  index.file_size = get(bytes, 20, 8);
  const std::uint64_t count = get(bytes, 28, 8);
  if (!params_sane(index.params)) throw std::runtime_error("chunk index has chunk sizes out of range");
  if (count != (bytes.size() - HEADER_SIZE) / ENTRY_SIZE || (bytes.size() - HEADER_SIZE) % ENTRY_SIZE != 0)
    throw std::runtime_error("chunk index is cut off or too long");
  index.chunks.reserve(static_cast<std::size_t>(count));
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = HEADER_SIZE + i * ENTRY_SIZE;
    Chunk c;
    c.offset = offset;
    c.length = static_cast<std::uint32_t>(get(bytes, at, 4));
    if (c.length == 0 || c.length > index.params.max_size)
      throw std::runtime_error("chunk index lists a chunk of " + std::to_string(c.length) + " bytes");
    std::memcpy(c.digest.data(), bytes.data() + at + 4, c.digest.size());
    offset += c.length;  // at most 2^32 chunks of 16 MiB: no overflow
    if (offset > index.file_size) throw std::runtime_error("chunk index covers more than the file");
    index.chunks.push_back(c);
  }
  if (offset != index.file_size) throw std::runtime_error("chunk index covers less than the file");
  return index;
}

std::string chunk_index_name(const std::string& file_sha256) { return "chunks/" + file_sha256 + ".gfci"; }

}  // namespace gf
