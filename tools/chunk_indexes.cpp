/*
 * Turns the chunks of large files into index files plus the JSON references to them, and checks
 * such references in the opposite direction. Writing names each index after the digest of the file
 * it describes and returns the path, size and digest for the manifest entry. Checking starts from
 * the entry, loads the index, and ends by chunking the file afresh and comparing.
 */
#include "chunk_indexes.h"

#include <system_error>

#include "command_support.h"
#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"
#include "engine/files/chunk_index.h"
#include "engine/files/digest.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace gf::tool {

namespace {

std::string sha256_of(const std::string& bytes) {
  gf::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

}  // namespace

std::vector<std::optional<json>> write_chunk_indexes(const std::vector<IndexedFile>& files, const fs::path& out_dir,
                                                     std::uint64_t min_size) {
  // One slot per input file, in the same order; a skipped file leaves its slot empty.
  std::vector<std::optional<json>> refs(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const IndexedFile& f = files[i];
    // The second test matters when min_size is 0: an empty file still gets no index.
    if (f.size < min_size || f.size == 0) continue;
    const gf::ChunkIndex index = gf::chunk_file(f.file);
    // The caller measured f.size in an earlier read, so another length here means the index would
    // not fit the published entry.
    if (index.file_size != f.size)
      throw std::runtime_error(gf::path_to_utf8(f.file) + " changed while the release was built");
    const std::string bytes = gf::serialize_chunk_index(index);
    const std::string name = gf::chunk_index_name(f.sha256);
    const fs::path target = out_dir / gf::path_from_utf8(name);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + gf::path_to_utf8(target.parent_path()) + ": " + os_reason(ec));
    gf::replace_file_contents(target, bytes);
    // Size and digest describe the serialized index, not the file it was made from.
    refs[i] = json{{"path", name}, {"size", bytes.size()}, {"sha256", sha256_of(bytes)}};
  }
  return refs;
}

std::optional<std::string> chunk_index_problem(const gf::ManifestEntry& entry, const fs::path& manifest_dir,
                                               const fs::path& file) {
  const json& v = entry.json();
  if (!v.is_object() || !v.contains("chunkIndex")) return std::nullopt;
  const auto ref = entry.chunk_index();
  if (!ref) return "chunkIndex: not an object with a plain relative \"path\", a \"size\" and a \"sha256\"";
  const fs::path index_file = manifest_dir / gf::path_from_utf8(ref->path);
  std::string bytes;
  try {
    bytes = read_whole(index_file);
  } catch (const std::exception& e) {
    return std::string("chunk index: ") + e.what();
  }
  // Size and digest are compared before parsing, so a damaged index is reported as such and only
  // bytes matching the manifest reach the parser.
  if (bytes.size() != ref->size)
    return "chunk index " + ref->path + ": size " + std::to_string(bytes.size()) + ", manifest says " +
           std::to_string(ref->size);
  if (sha256_of(bytes) != ref->sha256) return "chunk index " + ref->path + ": digest differs";
  gf::ChunkIndex index;
  try {
    index = gf::parse_chunk_index(bytes);
  } catch (const std::exception& e) {
    return "chunk index " + ref->path + ": " + e.what();
  }
  if (index.file_size != entry.size()) return "chunk index " + ref->path + ": for a file of another size";
  // Chunks with the parameters stored in the index rather than the defaults, since other
  // parameters could cut the same file differently.
  const gf::ChunkIndex actual = gf::chunk_file(file, index.params);
  // Equal counts are required first; the loop relies on that to index both lists with one i.
  bool same = actual.chunks.size() == index.chunks.size();
  for (std::size_t i = 0; same && i < index.chunks.size(); ++i)
    same = actual.chunks[i].length == index.chunks[i].length && actual.chunks[i].digest == index.chunks[i].digest;
  if (!same) return "chunk index " + ref->path + ": does not match the file's chunks";
  return std::nullopt;
}

}  // namespace gf::tool
