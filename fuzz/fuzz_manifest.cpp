// A manifest body as the server might send it: reading fails only with a description,
// and every key of every entry can be asked for without anything worse than that.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/release/manifest.h"
#include "engine/files/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    (void)gf::read_game_version(body);
  } catch (const std::runtime_error&) {
  }
  gf::Manifest m;
  try {
    m = gf::read_manifest(body, "http://patch.test/");
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const gf::ManifestEntry& e : m.files) {
    try {
      const std::string path = e.path();
      if (!gf::is_never_touched(path)) (void)gf::local_file("game", path);
    } catch (const std::runtime_error&) {
    }
    try {
      (void)e.size();
    } catch (const std::runtime_error&) {
    }
    try {
      (void)e.sha256();
    } catch (const std::runtime_error&) {
    }
  }
  (void)gf::label_text(m.game_version);
  (void)gf::label_known(m.game_version);
  return 0;
}
