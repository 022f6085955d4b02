#pragma once
// The gfmanifest commands. Each takes the arguments after its name, returns the exit
// status, and throws UsageError (exit 2, with a hint) or another exception (exit 2) for the
// dispatcher in gfmanifest.cpp to report.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_support.h"
#include "engine/release/release_signature.h"
#include "release_build.h"
#include "signing_key.h"

namespace gf::tool {

// build's options as settings for build_release (build and publish take the same).
BuildSettings build_settings(const Args& a);

// The key in a PEM file; throws std::runtime_error naming the file.
gf::SigningKey read_signing_key(const std::string& key_file);

// Signs the manifest's exact bytes into MANIFEST.sig (a line added with `append`, unless
// that very line is there already), saying so on standard error with `report`. Throws
// std::runtime_error.
void sign_manifest(const std::filesystem::path& manifest, const gf::SigningKey& key, bool append, bool report = true);

// What verify checks, with one line per problem on standard output: the manifest against
// the patcher's limits, with `keys` its signature, serial and expiry, with `client` the
// published folder. 0 when everything holds, else EXIT_MISMATCH. With keys, a list is
// checked as `role` (none: a next release's when its folder is named "next", the live one's
// otherwise); a next list's serial against the live list in the folder above, and a live
// list's next/ beside it as patchers would check it.
int verify_release(const std::filesystem::path& manifest, const std::optional<std::filesystem::path>& client,
                   const std::vector<gf::PublicKey>& keys, std::optional<gf::ListRole> role = std::nullopt);

int run_build(const std::vector<std::string>& argv);
int run_keygen(const std::vector<std::string>& argv);
int run_sign(const std::vector<std::string>& argv);
int run_verify(const std::vector<std::string>& argv);
int run_lint(const std::vector<std::string>& argv);
int run_publish(const std::vector<std::string>& argv);

}  // namespace gf::tool
