#pragma once
// The patcher's own release list: "patcherVersion" and the files of its installation.
#include <string>
#include <vector>

#include "engine/release/manifest.h"

namespace gf {

struct PatcherList {
  std::string version;               // "patcherVersion"
  std::vector<ManifestEntry> files;  // paths relative to the installation, each checked
  std::string base_url;              // the list's folder + "baseUrl" (or "client/")
};

// The patcher's list in `body`, served from `list_base` (its folder). Throws
// std::runtime_error for a list without a "patcherVersion" text, an entry without a
// path, size or digest, a path that leaves the installation, names another file under
// Windows or lies in the update folder, a file listed twice, and a path that is the
// player's (the protected patterns) or the game's program.
PatcherList read_patcher_list(const std::string& body, const std::string& list_base);

// The folders of the patcher's list below each of the server's bases ("…/patcher/"), in
// the same ";"-separated form.
std::string patcher_list_bases(const std::string& server_bases);

}  // namespace gf
