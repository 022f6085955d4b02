#pragma once
// The chunk indexes of a release: written by build beside the manifest, checked by verify.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/release/manifest.h"

namespace gf::tool {

struct IndexedFile {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string sha256;
};

// Writes the index of every file of at least `min_size` bytes below `out_dir` (each file
// replaced in one step, so a server never serves half of one) and returns, per file, the
// value of its entry's "chunkIndex", or none.
std::vector<std::optional<nlohmann::ordered_json>> write_chunk_indexes(const std::vector<IndexedFile>& files,
                                                                       const std::filesystem::path& out_dir,
                                                                       std::uint64_t min_size);

// What is wrong with the index `entry` names (read below `manifest_dir`) as an index of
// `file`, or none. An entry without "chunkIndex" has nothing wrong.
std::optional<std::string> chunk_index_problem(const gf::ManifestEntry& entry, const std::filesystem::path& manifest_dir,
                                               const std::filesystem::path& file);

}  // namespace gf::tool
