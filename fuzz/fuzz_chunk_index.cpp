// A chunk index as a server might send it: reading fails only with a description, and an
// index that reads covers its file exactly and reads back from its own bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/files/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  gf::ChunkIndex index;
  try {
    index = gf::parse_chunk_index(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::uint64_t offset = 0;
  for (const gf::Chunk& c : index.chunks) {
    if (c.offset != offset || c.length == 0 || c.length > index.params.max_size) std::abort();
    offset += c.length;
  }
  if (offset != index.file_size) std::abort();
  if (gf::serialize_chunk_index(index) != bytes) std::abort();
  return 0;
}
