#pragma once
// The one way a list's files become transfers, for the run, the pre-load and the patcher's
// update alike: each file's URL percent-encoded below the base that served the list, the
// same file below every mirror after that base, its chunk index where it has one, and the
// folder every write stays in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/delta_transfer.h"
#include "engine/files/transfers.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"

namespace gf {

// Where a list's files are fetched from.
struct ListBases {
  std::string files_base;            // the list's resolved "baseUrl" (Manifest::base_url)
  std::string served_from;           // the base that served the list
  std::string index_base;            // where its chunk indexes lie (Manifest::server_base)
  std::vector<std::string> mirrors;  // the bases after that one, in order
};

// The bases of a list accepted from `server_bases` (";"-separated) as `list` says.
ListBases list_bases(const std::string& server_bases, const AcceptedList& list, const Manifest& manifest);
ListBases list_bases(const std::string& server_bases, const AcceptedList& list, const std::string& files_base,
                     const std::string& index_base);

// One file to fetch: its entry and where it goes.
struct PlannedFile {
  ManifestEntry entry;
  std::filesystem::path dest;          // below `root`
  std::filesystem::path old_copy = {};  // where a chunk update finds the old file, when not at dest
  bool delta = true;                    // may come by chunk update when its entry names an index
};

struct TransferList {
  std::vector<FileTransfer> transfers;
  std::vector<std::optional<DeltaSource>> deltas;  // one per transfer
};

// The transfers of `files`, every write entered from `root` without following a link;
// with `deltas`, a chunk update for each file whose entry names an index.
// `staging`: the files wait where they land to be checked again (FileTransfer::staging).
TransferList build_transfers(const ListBases& bases, const std::filesystem::path& root,
                             const std::vector<PlannedFile>& files, bool deltas, bool staging = false);

// What every transfer of a run shares: how many at once, time-outs, retries, and the
// player's limit (bytes a second, 0: none) as one bucket for all of them.
TransferOptions transfer_options(int connections, const GetLimits& limits, const RetryPolicy& retry,
                                 std::uint64_t limit);

}  // namespace gf
