#pragma once
// Chunk-level updates: a file whose entry names a chunk index and whose old copy is in the
// game folder is rebuilt from the chunks that copy already holds plus byte ranges of the
// new file fetched from its usual URL. The ".part" is written in order and checked against
// the entry's size and SHA-256 before the one rename, exactly like a whole download.
// Whatever goes wrong short of a stop (no index, a broken one, a server that ignores
// Range, pieces that don't add up) leaves the file to be fetched whole. A stop keeps the
// ".part", a correct start of the new file, to be continued next time.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/files/transfers.h"
#include "engine/release/manifest.h"

namespace gf {

struct DeltaSource {
  std::string index_url;
  ChunkIndexRef index;
  // The same index on the mirrors, in the order of the file's mirror_urls: the index comes
  // from the base the ranges will come from.
  std::vector<std::string> mirror_index_urls = {};
};

struct DeltaTuning {
  // Ranges closer than this are fetched as one, the bytes between them included: another
  // request costs more than a few KiB on any line.
  std::uint64_t merge_gap = 64 * 1024;
  // Ranges are fetched in pieces of at most this many bytes, one piece per connection.
  std::uint64_t piece_size = 1024 * 1024;
  // Above this share of the file to fetch, the file is fetched whole.
  double whole_share = 0.5;
  // An index is small: a base that sends nothing of it for this long has it tried at the
  // next base (once each) and then the file fetched whole, not the file's retries waited out.
  int index_timeout_s = 10;
};

// What the delta would fetch of a new file described by `index` when the old copy has
// `old_chunks`: the byte ranges [first, end) of the new file, merged and in order.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

struct PlanOutcome {
  std::optional<TransferFailure> failure;
  std::uint64_t fetched = 0;  // bytes received for the plan, indexes included
};

// The download plan with deltas where `sources` has one (same length as `plan`), over one
// set of connections (options.multi, or one of its own) in one transfer loop, started in
// plan order: a file with a source and an old copy is rebuilt from it (a few at a time,
// its ranges sharing the connections and streams with the files fetched whole meanwhile),
// and fetched whole, in the same loop, when that can't be done. The observer sees plan
// indices, one progress count over the whole plan, and the connections' notices and
// protocols.
PlanOutcome download_plan(const std::vector<FileTransfer>& plan, const std::vector<std::optional<DeltaSource>>& sources,
                          TransferObserver& observer, const TransferOptions& options = {}, std::stop_token stop = {},
                          const DeltaTuning& tuning = {});

}  // namespace gf
