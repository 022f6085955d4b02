// gfmanifest verify: checks a published folder, and with --public-key its signature, serial
// and expiry, as the patcher will. A list with "patcherVersion" is the patcher's own, judged
// by its rules.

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
#include "publish_next.h"
#include "command_support.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/check.h"
#include "engine/files/paths.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "client_files.h"
#include "engine/net/http.h"
#include "path_checks.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

// "2 days, 23 hours" (whole hours, rounded down).
std::string time_left(std::chrono::seconds d) {
  const auto hours = std::chrono::floor<std::chrono::hours>(d).count();
  const auto days = hours / 24, rest = hours % 24;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + std::to_string(rest) +
         (rest == 1 ? " hour" : " hours");
}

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
    case R::WrongRole:
      return "role: " + std::string(e.what()) +
             " Patchers take a list marked \"role\": \"next\" only from next/, and only such a list there "
             "(gfmanifest publish --next writes it)";
    case R::NotLiveYet:
      return "liveAt: " + std::string(e.what()) + " Patchers refuse it as the live list until then";
    case R::NoLiveAt: return "liveAt: not in the form YYYY-MM-DDTHH:MM:SSZ";
    case R::Rollback: break;
  }
  return e.what();
}

std::optional<std::string> read_signature(const fs::path& sig_file) {
  std::error_code ec;
  if (fs::symlink_status(sig_file, ec).type() == fs::file_type::not_found) return std::nullopt;
  return read_whole(sig_file);
}

// The next release's list `file` as patchers check it, against the live list's serial
// (none: not known). Prints one line; false when patchers would refuse it.
bool check_next_list(const fs::path& file, std::optional<std::uint64_t> live_serial,
                     const std::vector<gf::PublicKey>& keys, gf::UtcTime now, const std::string& label) {
  const std::string body = read_whole(file);
  const fs::path sig_file = signature_file(file);
  const std::optional<std::string> sig = read_signature(sig_file);
  try {
    const std::uint64_t serial = *gf::check_release(body, sig, keys, live_serial.value_or(0), now, {}, gf::ListRole::Next);
    const gf::Freshness f = gf::read_freshness(gf::parse_manifest_document(body));
    std::cout << label << (label.empty() ? "signature: " : "") << "OK, serial " << serial << ", expires " << gf::describe_utc_time(f.expires) << " (in "
              << time_left(f.expires - now) << ")\n";
    return true;
  } catch (const gf::ReleaseRefused& e) {
    if (e.reason() == gf::ReleaseRefused::Reason::Rollback)
      std::cout << label << "serial " << gf::read_freshness(gf::parse_manifest_document(body)).serial
                << " is below the live release's serial " << *live_serial
                << ", and patchers that took the live list refuse it; publish it again with --next\n";
    else
      std::cout << label << signature_problem(e, gf::path_to_utf8(sig_file), body) << "\n";
  } catch (const std::exception& e) {
    std::cout << label << e.what() << "\n";
  }
  return false;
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

// The paths a manifest lists, as the published folder holds them.
std::set<std::string> listed_paths(const std::vector<gf::ManifestEntry>& entries) {
  std::set<std::string> listed;
  for (const gf::ManifestEntry& e : entries) {
    const auto parts = gf::path_components(e.path());
    if (!parts) continue;
    std::string joined;
    for (const std::string& part : *parts) joined += (joined.empty() ? "" : "/") + part;
    listed.insert(joined);
  }
  return listed;
}

// `file` relative to `root` when it lies inside it ("/"-separated), else empty.
std::string relative_inside(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(fs::absolute(file, ec), ec);
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return {};
  const fs::path rel = f.lexically_relative(r);
  if (rel.empty() || *rel.begin() == "..") return {};
  return gf::path_to_utf8(rel.generic_u8string());
}

// The entries of a patcher list whose file in `root` differs. The game folder's check passes
// over the patcher's own files, which are all such a list holds, so each is read here.
std::vector<gf::ManifestEntry> differing_patcher_files(const fs::path& root, const std::vector<gf::ManifestEntry>& entries) {
  std::vector<gf::ManifestEntry> differing;
  std::vector<char> buffer;
  for (const gf::ManifestEntry& entry : entries) {
    try {
      const FileRead read = read_client_file(root, gf::joined(*gf::path_components(entry.path())), buffer);
      if (read.size == entry.size() && gf::iequals(read.sha256, entry.sha256())) continue;
    } catch (const std::exception&) {
      // Missing, a link on the way or unreadable: reported as not matching.
    }
    differing.push_back(entry);
  }
  return differing;
}

// Problems and warnings of the published folder; the problems count.
void verify_files(const std::string& body, const fs::path& manifest_file, const fs::path& root,
                  std::vector<std::string>& problems, std::vector<std::string>& warnings, std::size_t& entries) {
  gf::Manifest manifest;
  try {
    // The server base only prefixes baseUrl, which isn't checked here.
    manifest = gf::read_manifest(body, "http://server/");
  } catch (const std::exception& e) {
    throw std::runtime_error(gf::path_to_utf8(manifest_file) + ": " + e.what());
  }
  require_folder(root);
  entries = manifest.files.size();
  const bool patcher_list = is_patcher_list(gf::parse_manifest_document(body));

  std::vector<gf::ManifestEntry> checkable;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const gf::ManifestEntry& entry = manifest.files[i];
    try {
      const std::string path = entry.path();
      if (auto own = patcher_list ? patcher_file_problem(path) : std::nullopt) {
        problems.push_back(shown(path) + ": " + *own);
      } else if (auto why = patcher_list ? std::nullopt : delivery_problem(path)) {
        // Listed on purpose (build --allow-protected): patchers skip it, players are not
        // held up by it, so it is said but doesn't fail the check.
        if (gf::is_protected(path) && !windows_name_problem(path))
          warnings.push_back("warning: " + shown(path) + ": " + *why);
        else
          problems.push_back(shown(path) + ": " + *why);
      } else if (auto bad = name_problem(path)) {
        problems.push_back(shown(path) + ": " + *bad);
      } else if (auto long_path = length_problem(path)) {
        problems.push_back(shown(path) + ": " + *long_path);
      } else {
        (void)entry.size();
        (void)entry.sha256();
        checkable.push_back(entry);
      }
    } catch (const std::exception& e) {
      problems.push_back("entry " + std::to_string(i + 1) + ": " + e.what());
    }
  }

  const std::vector<gf::ManifestEntry> to_download =
      patcher_list ? differing_patcher_files(root, checkable) : gf::check_folder(root, checkable).to_download;
  for (const gf::ManifestEntry& entry : to_download)
    problems.push_back(shown(entry.path()) + ": " + mismatch_reason(gf::local_file(root, entry.path()), entry));
  // The chunk indexes of the files that match: each must list exactly that file's chunks.
  // Patchers fetch their own files whole, whatever their list names.
  const fs::path manifest_dir = fs::absolute(manifest_file).parent_path();
  std::set<std::string> differing;
  for (const gf::ManifestEntry& entry : to_download) differing.insert(entry.path());
  for (const gf::ManifestEntry& entry : patcher_list ? std::vector<gf::ManifestEntry>() : checkable) {
    if (differing.count(entry.path())) continue;
    if (auto why = chunk_index_problem(entry, manifest_dir, gf::local_file(root, entry.path())))
      problems.push_back(shown(entry.path()) + ": " + *why);
  }

  // What the web server would serve beyond the list: a link serves whatever it points to.
  std::vector<std::string> own;
  for (const fs::path& f : {manifest_file, signature_file(manifest_file)})
    if (std::string rel = relative_inside(f, root); !rel.empty()) own.push_back(rel);
  const ClientListing tree = list_client(root, own);
  for (const std::string& line : tree.refused) problems.push_back(line);
  const std::set<std::string> listed = listed_paths(manifest.files);
  for (const ClientFile& f : tree.files)
    if (!listed.count(f.path))
      warnings.push_back("warning: " + shown(f.path) + ": not in the manifest; players never get it");
}

}  // namespace

int verify_release(const fs::path& manifest_file, const std::optional<fs::path>& client,
                   const std::vector<gf::PublicKey>& keys, std::optional<gf::ListRole> role) {
  const std::string manifest_name = gf::path_to_utf8(manifest_file);
  // Patchers read at most this much; a larger list never reaches them.
  {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(manifest_file, ec);
    if (!ec && size > gf::MAX_FETCH_BYTES) {
      std::cout << "manifest: " << manifest_name << " is " << size << " bytes, over the "
                << gf::MAX_FETCH_BYTES / (1024 * 1024) << " MB patchers read\n";
      return EXIT_MISMATCH;
    }
  }
  const std::string body = read_whole(manifest_file);

  // A list patchers can't tell the kind of, or whose version they can't compare.
  bool version_ok = true;
  try {
    if (const auto why = patcher_version_problem(gf::parse_manifest_document(body))) {
      std::cout << *why << "\n";
      version_ok = false;
    }
  } catch (const std::exception&) {
    // Not a list at all: the checks below name why.
  }

  bool signature_ok = true;
  if (!keys.empty()) {
    const fs::path sig_file = signature_file(manifest_file);
    std::optional<std::string> sig = read_signature(sig_file);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const fs::path folder = fs::absolute(manifest_file).parent_path();
    if (!role) role = folder.filename() == "next" ? gf::ListRole::Next : gf::ListRole::Live;
    if (sig && sig->size() > gf::MAX_SIGNATURE_BYTES) {
      std::cout << "signature: " << gf::path_to_utf8(sig_file) << " is " << sig->size() << " bytes, over the "
                << gf::MAX_SIGNATURE_BYTES / 1024 << " KiB patchers read\n";
      signature_ok = false;
    } else if (*role == gf::ListRole::Next) {
      // Beside the live release it goes above.
      signature_ok = check_next_list(manifest_file, serial_of(folder.parent_path() / "manifest.json"), keys, now, "");
    } else {
      try {
        const std::uint64_t serial = *gf::check_release(body, sig, keys, 0, now, {}, gf::ListRole::Live);
        const gf::Freshness f = gf::read_freshness(gf::parse_manifest_document(body));
        std::cout << "signature: OK, serial " << serial << ", expires " << gf::describe_utc_time(f.expires) << " (in "
                  << time_left(f.expires - now) << ")\n";
      } catch (const gf::ReleaseRefused& e) {
        std::cout << signature_problem(e, gf::path_to_utf8(sig_file), body) << "\n";
        signature_ok = false;
      } catch (const std::exception& e) {
        throw std::runtime_error(manifest_name + ": " + e.what());
      }
      // The next release published beside it, as the patchers that take this list check it.
      const fs::path next = folder / "next" / "manifest.json";
      std::error_code ec;
      if (fs::symlink_status(next, ec).type() != fs::file_type::not_found &&
          !check_next_list(next, serial_of(manifest_file), keys, now, "next/manifest.json: "))
        signature_ok = false;
    }
  }
  int status = 0;
  if (client) {
    std::vector<std::string> problems, warnings;
    std::size_t n = 0;
    verify_files(body, manifest_file, *client, problems, warnings, n);
    for (const std::string& line : problems) std::cout << line << "\n";
    for (const std::string& line : warnings) std::cout << line << "\n";
    if (problems.empty()) {
      std::cout << "OK: " << n << " file(s) match the manifest";
      if (!warnings.empty()) std::cout << "; " << warnings.size() << " warning(s)";
      std::cout << "\n";
    } else {
      std::cout << problems.size() << " problem(s) in " << n << " manifest entr" << (n == 1 ? "y" : "ies") << "\n";
      status = EXIT_MISMATCH;
    }
  }
  return signature_ok && version_ok ? status : EXIT_MISMATCH;
}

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
  std::optional<fs::path> client;
  if (a.positional.size() == 2) client = gf::path_from_utf8(a.positional[1]);
  return verify_release(gf::path_from_utf8(a.positional[0]), client, keys);
}

}  // namespace gf::tool
