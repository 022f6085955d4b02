// Chunk-level updates of one big file against whole downloads, from the same nginx:
//   delta_bytes_ratio         bytes fetched (the index included) to patch 10 scattered 64 KiB
//                             edits / the file's size
//   delta_insert_bytes_ratio  the same for 1 MiB inserted in the middle
//   delta_local_ratio         time of the delta patch (scattered edits) over loopback / a
//                             whole download of the file into the same folder
//   delta_wan_speedup         the whole download / the delta patch, both through a proxy
//                             that adds a 40 ms round trip and limits the line to 100 Mbit/s
//
//   gf_bench_delta ROOT URL [ROUNDS]   ROOT/www is served at URL
//   GF_BENCH_DELTA_MIB sets the file's size (1024).
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "delay_proxy.h"
#include "engine/files/chunk_index.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/digest.h"
#include "engine/files/download.h"

using namespace gf;
using namespace gf::bench;

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t WAN_BITS_PER_SECOND = 100'000'000;

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

std::string sha_of(const std::string& s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// `from` with `edit` applied, written to `to`: edits are (offset, bytes to put there,
// bytes of the old to drop there).
struct Edit {
  std::uint64_t at;
  std::string put;
  std::uint64_t drop;
};
void write_edited(const fs::path& from, const fs::path& to, const std::vector<Edit>& edits) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> block(MIB);
  std::uint64_t pos = 0;
  auto copy_until = [&](std::uint64_t end) {
    while (pos < end) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), end - pos));
      in.read(block.data(), n);
      out.write(block.data(), in.gcount());
      pos += static_cast<std::uint64_t>(in.gcount());
      if (in.gcount() < n) return;
    }
  };
  for (const Edit& e : edits) {
    copy_until(e.at);
    out.write(e.put.data(), static_cast<std::streamsize>(e.put.size()));
    in.seekg(static_cast<std::streamoff>(pos + e.drop));
    pos += e.drop;
  }
  copy_until(UINT64_MAX);
  if (!out) fail("cannot write " + to.string());
}

struct Outcome {
  double seconds = 0;
  std::uint64_t fetched = 0;
};

Outcome patch(const fs::path& pristine_old, const fs::path& dest, const FileTransfer& item,
              const std::optional<DeltaSource>& source) {
  fs::copy_file(pristine_old, dest, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::remove(part_path(dest), ec);
  warm_up_write(dest.parent_path(), 1ull << 30);
  TransferObserver quiet;
  const double t0 = now_s();
  const PlanOutcome o = download_plan({item}, {source}, quiet);
  const double t = now_s() - t0;
  if (o.failure) std::rethrow_exception(o.failure->error);
  if (sha256_file(dest) != item.entry.sha256()) fail("patched file differs");
  return {t, o.fetched};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: gf_bench_delta ROOT URL [ROUNDS]   (ROOT/www served at URL)\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path root = fs::absolute(argv[1]);
  std::string url = argv[2];
  if (url.back() != '/') url += '/';
  const int rounds = argc == 4 ? std::stoi(argv[3]) : 3;
  const char* mib_env = std::getenv("GF_BENCH_DELTA_MIB");
  const std::uint64_t size = (mib_env ? std::stoull(mib_env) : 1024) * MIB;

  try {
    const fs::path www = root / "www";
    const fs::path work = root / "delta";
    fs::create_directories(www / "delta");
    fs::create_directories(work / "game");
    note("delta: writing a " + std::to_string(size / MIB) + " MiB file and its chunk index");
    const fs::path served = www / "delta/big.pak";
    const std::string sha = write_random_file(served, size, 42);
    const std::string index = serialize_chunk_index(chunk_file(served));
    {
      fs::create_directories(www / "chunks");
      std::ofstream(www / "chunks/big.gfci", std::ios::binary) << index;
    }
    const DeltaSource source{url + "chunks/big.gfci", {"chunks/big.gfci", index.size(), sha_of(index)}};
    const fs::path dest = work / "game/big.pak";
    const FileTransfer item{url + "delta/big.pak", dest, make_entry("big.pak", size, sha)};

    // The player's old copies: ten 64 KiB stretches that the release changed, and the
    // release without the MiB it inserted in the middle.
    std::vector<Edit> scattered;
    for (int i = 0; i < 10; ++i)
      scattered.push_back({(size / 10) * static_cast<std::uint64_t>(i) + size / 20, noise(64 * 1024, 100 + i), 64 * 1024});
    const fs::path old_edits = work / "old-edits.pak";
    const fs::path old_insert = work / "old-insert.pak";
    write_edited(served, old_edits, scattered);
    write_edited(served, old_insert, {{size / 2, "", MIB}});

    // The same file and index through a player's line.
    DelayProxy::Options line;
    line.upstream_port = port_of(url);
    line.bits_per_second = WAN_BITS_PER_SECOND;
    DelayProxy proxy(line);
    const DeltaSource wan_source{proxy.base_url() + "chunks/big.gfci", source.index};
    const FileTransfer wan_item{proxy.base_url() + "delta/big.pak", dest, item.entry};

    std::vector<double> delta_t, whole_t, edit_ratio, insert_ratio, wan_delta_t, wan_whole_t;
    for (int r = 0; r < rounds; ++r) {
      note("delta: round " + std::to_string(r + 1));
      const Outcome d = patch(old_edits, dest, item, source);
      delta_t.push_back(d.seconds);
      edit_ratio.push_back(static_cast<double>(d.fetched) / static_cast<double>(size));
      whole_t.push_back(patch(old_edits, dest, item, std::nullopt).seconds);
      const Outcome ins = patch(old_insert, dest, item, source);
      insert_ratio.push_back(static_cast<double>(ins.fetched) / static_cast<double>(size));
      wan_delta_t.push_back(patch(old_edits, dest, wan_item, wan_source).seconds);
      wan_whole_t.push_back(patch(old_edits, dest, wan_item, std::nullopt).seconds);
      note("delta: over the line, delta " + std::to_string(wan_delta_t.back()) + " s, whole " +
           std::to_string(wan_whole_t.back()) + " s");
    }
    print_row("delta_bytes_ratio", median(edit_ratio), 0, median(edit_ratio), "<= 0.005", "");
    print_row("delta_insert_bytes_ratio", median(insert_ratio), 0, median(insert_ratio), "<= 0.005", "");
    const double e = median(delta_t), b = median(whole_t);
    print_row("delta_local_ratio", e, b, e / b, "<= 1.5", "s");
    const double we = median(wan_delta_t), wb = median(wan_whole_t);
    print_row("delta_wan_speedup", wb, we, wb / we, ">= 10", "s");
    fs::remove_all(work);
    fs::remove_all(www / "delta");
    fs::remove_all(www / "chunks");
  } catch (const std::exception& ex) {
    fail(ex.what());
  }
  return 0;
}
