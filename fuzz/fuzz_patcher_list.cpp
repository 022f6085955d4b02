// The patcher's own release list as a server might send it: reading fails only with a
// description, and a list that reads names only plain paths inside the installation, none
// in its update folder, each once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/base/text.h"
#include "engine/files/paths.h"
#include "engine/run/patcher_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  gf::PatcherList list;
  try {
    list = gf::read_patcher_list(body, "http://patch.test/patcher/");
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (list.version.empty()) std::abort();
  std::set<std::string> seen;
  for (const gf::ManifestEntry& e : list.files) {
    const auto parts = gf::path_components(e.path());
    if (!parts || parts->empty() || gf::is_windows_alias(e.path())) std::abort();
    if (gf::iequals(parts->front(), gf::UPDATE_FOLDER)) std::abort();
    if (!seen.insert(gf::lower(gf::joined(*parts))).second) std::abort();
    (void)e.size();
    (void)e.sha256();
  }
  return 0;
}
