#pragma once
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/net/http.h"
#include "engine/release/version_label.h"

namespace gf {

// Where a file's chunk index lies, below the manifest's own folder, and what it must be.
struct ChunkIndexRef {
  std::string path;  // relative to SERVER_BASE, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
};

// One element of the manifest's "files". Its keys are looked up when a step needs them:
// a missing or mistyped key throws std::runtime_error naming the key.
class ManifestEntry {
 public:
  ManifestEntry() = default;
  explicit ManifestEntry(nlohmann::ordered_json value) : value_(std::move(value)) {}

  std::string path() const;      // "path": string
  std::uint64_t size() const;    // "size": non-negative integer
  std::string sha256() const;    // "sha256": string
  // "chunkIndex": {"path", "size", "sha256"}, optional. One that is absent or not of that
  // form (a path that would leave the release's folder included) is none: the file is
  // then fetched whole, as by a patcher that doesn't know the key.
  std::optional<ChunkIndexRef> chunk_index() const;

  const nlohmann::ordered_json& json() const { return value_; }

 private:
  nlohmann::ordered_json value_;
};

struct Manifest {
  std::vector<ManifestEntry> files;
  std::string base_url;        // SERVER_BASE + "baseUrl" (or + "client/")
  VersionLabel game_version;   // "gameVersion", or none
  std::string server_base;     // where the manifest itself lies: chunk indexes are below it
};

// Steps shared by both readers: strict UTF-8, no byte-order mark, one JSON value, an object.
nlohmann::ordered_json parse_manifest_document(const std::string& body);

// The patch run's reading: "files", "baseUrl" and "gameVersion".
Manifest read_manifest(const std::string& body, const std::string& server_base);

// The start-up check's reading: "gameVersion" alone; "files" and "baseUrl" never fail it.
VersionLabel read_game_version(const std::string& body);

// The patch server's address as the build (or --server) gives it: one base URL, or several
// separated by ";", the primary first and then its mirrors. Blanks around each are
// dropped and empty ones skipped. Mirrors past MAX_MIRRORS are ignored: each dead one costs
// a run its time-outs, and a list of thousands would cost hours.
inline constexpr std::size_t MAX_MIRRORS = 16;
std::vector<std::string> split_server_bases(const std::string& list);
// How many mirrors of `list` split_server_bases ignores.
std::size_t ignored_mirrors(const std::string& list);

// server_base + "manifest.json"
std::string manifest_url(const std::string& server_base);

// The list is fetched only through fetch_checked_manifest (engine/release/
// release_signature.h), so that no caller can skip its signature by mistake.

}  // namespace gf
