// gfmanifest verify: checks a published folder, and with --public-key its signature, serial
// and expiry, as the patcher will.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "chunk_indexes.h"
#include "commands.h"
#include "command_support.h"
#include "engine/base/utf8_path.h"
#include "engine/files/check.h"
#include "engine/files/paths.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "path_checks.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

// The publisher's words for each refusal, naming the check that failed.
std::string signature_problem(const gf::ReleaseRefused& e, const std::string& sig_name, const std::string& body) {
  using R = gf::ReleaseRefused::Reason;
  switch (e.reason()) {
    case R::NoSignature: return "signature: " + sig_name + " not found";
    case R::NotSigned: return "signature: no line of " + sig_name + " verifies the manifest under the given key(s)";
    case R::NoSerial: return "serial: missing or not a whole number above 0";
    case R::NoExpiry: return "expires: missing or not in the form YYYY-MM-DDTHH:MM:SSZ";
    case R::Expired:
      return "expires: the list expired on " +
             gf::describe_utc_time(gf::read_freshness(gf::parse_manifest_document(body)).expires) +
             "; patchers refuse it until it is built and signed again";
    case R::Rollback: break;
  }
  return e.what();
}

// "2 days, 23 hours" (whole hours, rounded down).
std::string time_left(std::chrono::seconds d) {
  const auto hours = std::chrono::floor<std::chrono::hours>(d).count();
  const auto days = hours / 24, rest = hours % 24;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + std::to_string(rest) +
         (rest == 1 ? " hour" : " hours");
}

std::string mismatch_reason(const fs::path& file, const gf::ManifestEntry& entry) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return "missing";
  if (!fs::is_regular_file(st)) return "not a file";
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size != entry.size())
    return "size " + std::to_string(size) + ", manifest says " + std::to_string(entry.size());
  return "digest differs";
}

// One line per problem on standard output; EXIT_MISMATCH when there is any.
int verify_files(const std::string& body, const fs::path& manifest_file, const fs::path& root) {
  gf::Manifest manifest;
  try {
    // The server base only prefixes baseUrl, which isn't checked here.
    manifest = gf::read_manifest(body, "http://server/");
  } catch (const std::exception& e) {
    throw std::runtime_error(gf::path_to_utf8(manifest_file) + ": " + e.what());
  }
  require_folder(root);

  std::vector<std::string> problems;
  std::vector<gf::ManifestEntry> checkable;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const gf::ManifestEntry& entry = manifest.files[i];
    try {
      const std::string path = entry.path();
      if (auto why = delivery_problem(path)) {
        problems.push_back(shown(path) + ": " + *why);
      } else if (auto bad = url_problem(path)) {
        problems.push_back(shown(path) + ": " + *bad + ", cannot stand in a URL");
      } else {
        (void)entry.size();
        (void)entry.sha256();
        checkable.push_back(entry);
      }
    } catch (const std::exception& e) {
      problems.push_back("entry " + std::to_string(i + 1) + ": " + e.what());
    }
  }

  const gf::DownloadPlan plan = gf::check_folder(root, checkable);
  for (const gf::ManifestEntry& entry : plan.to_download)
    problems.push_back(shown(entry.path()) + ": " + mismatch_reason(gf::local_file(root, entry.path()), entry));
  // The chunk indexes of the files that match: each must list exactly that file's chunks.
  const fs::path manifest_dir = fs::absolute(manifest_file).parent_path();
  std::set<std::string> differing;
  for (const gf::ManifestEntry& entry : plan.to_download) differing.insert(entry.path());
  for (const gf::ManifestEntry& entry : checkable) {
    if (differing.count(entry.path())) continue;
    if (auto why = chunk_index_problem(entry, manifest_dir, gf::local_file(root, entry.path())))
      problems.push_back(shown(entry.path()) + ": " + *why);
  }

  for (const std::string& line : problems) std::cout << line << "\n";
  const std::size_t n = manifest.files.size();
  if (problems.empty()) {
    std::cout << "OK: " << n << " file(s) match the manifest\n";
    return 0;
  }
  std::cout << problems.size() << " problem(s) in " << n << " manifest entr" << (n == 1 ? "y" : "ies")
            << "\n";
  return EXIT_MISMATCH;
}

}  // namespace

int run_verify(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "verify");
  if (a.positional.empty() || a.positional.size() > 2 || (a.positional.size() == 1 && !a.public_key))
    throw UsageError("verify needs MANIFEST and CLIENT_DIR (or MANIFEST and --public-key)");
  std::vector<gf::PublicKey> keys;
  if (a.public_key) {
    try {
      keys = gf::parse_public_keys(*a.public_key);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--public-key: ") + e.what());
    }
    if (keys.empty()) throw UsageError("--public-key needs at least one key");
  }
  const fs::path manifest_file = gf::path_from_utf8(a.positional[0]);
  const std::string body = read_whole(manifest_file);

  bool signature_ok = true;
  if (a.public_key) {
    const fs::path sig_file = signature_file(manifest_file);
    std::error_code ec;
    const std::optional<std::string> sig =
        fs::exists(sig_file, ec) ? std::optional<std::string>(read_whole(sig_file)) : std::nullopt;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    try {
      const std::uint64_t serial = *gf::check_release(body, sig, keys, 0, now);
      const gf::Freshness f = gf::read_freshness(gf::parse_manifest_document(body));
      std::cout << "signature: OK, serial " << serial << ", expires " << gf::describe_utc_time(f.expires) << " (in "
                << time_left(f.expires - now) << ")\n";
    } catch (const gf::ReleaseRefused& e) {
      std::cout << signature_problem(e, gf::path_to_utf8(sig_file), body) << "\n";
      signature_ok = false;
    } catch (const std::exception& e) {
      throw std::runtime_error(gf::path_to_utf8(manifest_file) + ": " + e.what());
    }
  }
  const int status = a.positional.size() == 2 ? verify_files(body, manifest_file, gf::path_from_utf8(a.positional[1])) : 0;
  return signature_ok ? status : EXIT_MISMATCH;
}

}  // namespace gf::tool
