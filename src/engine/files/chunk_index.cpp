#include "engine/files/chunk_index.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/regular_file.h"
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

namespace {

// One block of the file on its way from the reader, which finds its cuts, to the hasher.
struct CutBlock {
  std::vector<unsigned char> data;
  std::size_t size = 0;
  std::vector<std::size_t> cuts;  // where chunks end in it, in order
};

// Hashes the blocks' chunks on a thread of its own: finding the cuts and hashing take
// about as long as each other, so the file goes by in the time of the slower one. The
// blocks go round a ring of two, so memory stays at two blocks whatever the file's size.
class ChunkHasher {
 public:
  explicit ChunkHasher(ChunkIndex& index) : index_(index) {
    for (CutBlock& b : ring_) b.data.resize(CHUNK);
    thread_ = std::thread([this] { run(); });
  }
  ~ChunkHasher() {
    {
      std::lock_guard lock(mu_);
      abandon_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;

  // The block to fill next, once the hasher is done with it.
  CutBlock& free_block() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return produced_ - consumed_ < RING || error_; });
    if (error_) std::rethrow_exception(error_);
    return ring_[produced_ % RING];
  }
  void hand_over() {
    {
      std::lock_guard lock(mu_);
      ++produced_;
    }
    cv_.notify_all();
  }
  // Waits for the last chunk; the index then holds them all.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::size_t RING = 2;

  void run() {
    try {
      std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
      if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 set-up failed");
      std::uint64_t offset = 0;  // of the current chunk
      std::uint64_t length = 0;
      auto end_chunk = [&] {
        Chunk c;
        c.offset = offset;
        c.length = static_cast<std::uint32_t>(length);
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx.get(), c.digest.data(), &n) != 1 ||
            EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
          throw std::runtime_error("SHA-256 failed");
        index_.chunks.push_back(c);
        offset += length;
        length = 0;
      };
      for (;;) {
        const CutBlock* b = nullptr;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return consumed_ < produced_ || finished_ || abandon_; });
          if (abandon_) break;
          if (consumed_ == produced_) {
            if (length > 0) end_chunk();
            index_.file_size = offset;
            break;
          }
          b = &ring_[consumed_ % RING];
        }
        std::size_t at = 0;
        for (const std::size_t cut : b->cuts) {
          EVP_DigestUpdate(ctx.get(), b->data.data() + at, cut - at);
          length += cut - at;
          at = cut;
          end_chunk();
        }
        EVP_DigestUpdate(ctx.get(), b->data.data() + at, b->size - at);
        length += b->size - at;
        {
          std::lock_guard lock(mu_);
          ++consumed_;
        }
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  ChunkIndex& index_;  // the hasher's alone until finish() returns
  std::array<CutBlock, RING> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t produced_ = 0;  // blocks handed over
  std::uint64_t consumed_ = 0;  // blocks hashed
  bool finished_ = false;       // no more blocks come
  bool abandon_ = false;        // the reader gave up
  bool done_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is in place
};

}  // namespace

ChunkIndex chunk_file(const std::filesystem::path& path, const ChunkParams& params, std::stop_token stop,
                      const std::function<void(std::uint64_t)>& on_bytes) {
  RegularFileReader file;
  if (!file.open(path))
    throw std::runtime_error("Could not read " + path_to_utf8(path) + ": " + file.error().message());
  try {
    return chunk_file(file, params, stop, on_bytes);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not read " + path_to_utf8(path) + ": " + e.what());
  }
}

ChunkIndex chunk_file(RegularFileReader& file, const ChunkParams& params, std::stop_token stop,
                      const std::function<void(std::uint64_t)>& on_bytes) {
  ChunkIndex index;
  index.params = params;
  Chunker chunker(params);
  {
    ChunkHasher hasher(index);
    std::uint64_t at_file = 0;
    while (at_file < file.size()) {
      if (stop.stop_requested()) throw Stopped();
      CutBlock& b = hasher.free_block();
      const auto got = static_cast<std::size_t>(std::min<std::uint64_t>(b.data.size(), file.size() - at_file));
      if (!file.read_at(at_file, reinterpret_cast<char*>(b.data.data()), got))
        throw std::runtime_error(file.error().message());
      at_file += got;
      b.size = got;
      b.cuts.clear();
      std::size_t at = 0;
      while (at < got) {
        bool cut = false;
        at += chunker.next_cut(b.data.data() + at, got - at, cut);
        if (cut) b.cuts.push_back(at);
      }
      hasher.hand_over();
      if (on_bytes) on_bytes(got);
    }
    hasher.finish();
  }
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
