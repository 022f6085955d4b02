// gfmanifest: builds the manifest the patcher reads from a client folder, signs it with
// the publisher's key, and verifies a published folder and signature.
//
//   gfmanifest build CLIENT_DIR --game-version V [--base-url PATH/] [-o FILE] [--allow-protected]
//                    [--serial N] [--expires-in DAYS]
//   gfmanifest keygen -o KEY_FILE
//   gfmanifest sign MANIFEST --key KEY_FILE [--append]
//   gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]
//
// Exit status: 0 success, 1 refused paths, mismatches or a failed signature check,
// 2 bad arguments, unreadable input or a failed write.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sddl.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "engine/check.h"
#include "engine/digest.h"
#include "engine/file_io.h"
#include "engine/format.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/release_signature.h"
#include "engine/utf8_path.h"
#include "signing_key.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int EXIT_MISMATCH = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "usage: gfmanifest build CLIENT_DIR --game-version VERSION [--base-url PATH/] [-o FILE]\n"
    "                        [--serial N] [--expires-in DAYS] [--allow-protected]\n"
    "       gfmanifest keygen -o KEY_FILE\n"
    "       gfmanifest sign MANIFEST --key KEY_FILE [--append]\n"
    "       gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]\n"
    "\n"
    "build   lists every file below CLIENT_DIR with its size and SHA-256, sorted by path, as\n"
    "        the manifest the patcher reads (on standard output, or in FILE with -o).\n"
    "        \".part\" files, symbolic links and other non-regular files are left out.\n"
    "        Refuses paths the patcher would never deliver (the player's own locations, in\n"
    "        any letter case, which --allow-protected admits; names Windows reads as other\n"
    "        names: a trailing dot or space, CON, NUL.txt, COM1, GH~1.EXE) and paths that\n"
    "        cannot stand in a URL as they are (space, #, ?, %, backslash, control or\n"
    "        non-ASCII characters).\n"
    "        --base-url is the files' folder below the server base, ending in \"/\"\n"
    "        (left out: the patcher uses \"client/\").\n"
    "        --serial is the release list's number, which must never go down (default: the\n"
    "        seconds since 1970); --expires-in the days until patchers refuse it (default 90).\n"
    "keygen  makes the publisher's Ed25519 signing key in KEY_FILE (PEM, readable by its\n"
    "        owner only; an existing file is never overwritten) and prints its public key,\n"
    "        the value for the patcher's GF_MANIFEST_KEYS.\n"
    "sign    signs MANIFEST's exact bytes with KEY_FILE into MANIFEST.sig; --append adds a\n"
    "        line to MANIFEST.sig instead (a second key during a rotation).\n"
    "verify  checks that every file the manifest lists is in CLIENT_DIR with its size and\n"
    "        digest; one line per problem. With --public-key (one or more public keys,\n"
    "        separated by \";\") it also checks MANIFEST.sig and the list's serial and expiry\n"
    "        as the patcher will. Exit 0 only when everything holds.\n"
    "\n"
    "exit status: 0 success, 1 refused paths, mismatches or a failed signature check,\n"
    "             2 bad arguments, unreadable input or a failed write\n";

// Bad arguments: reported on stderr with a hint, exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// Why a path can't be requested as it stands: the patcher puts it into the URL unescaped.
std::optional<std::string> url_problem(const std::string& path) {
  for (unsigned char c : path) {
    if (c == ' ') return "contains a space";
    if (c == '#' || c == '?' || c == '%' || c == '\\')
      return std::string("contains \"") + static_cast<char>(c) + "\"";
    if (c < 0x20 || c == 0x7f) return "contains a control character";
    if (c > 0x7f) return "contains a character outside ASCII";
  }
  return std::nullopt;
}

std::optional<std::string> delivery_problem(const std::string& path) {
  if (!gf::path_components(path)) return "leaves the game folder, never touched by the patcher";
  if (gf::is_windows_alias(path))
    return "is another name for a file on Windows (a trailing dot or space, a device name or a "
           "\"~1\" short name), never touched by the patcher";
  if (gf::is_protected(path)) return "is one of the player's own locations, never touched by the patcher";
  return std::nullopt;
}

// A path as one printable line: control characters escaped.
std::string shown(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string os_reason(const std::error_code& ec) { return ec.message(); }

std::string read_whole(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(file) + ": " + os_reason(ec));
  if (fs::is_directory(st))
    throw std::runtime_error("cannot read " + gf::path_to_utf8(file) + ": " +
                             os_reason(std::make_error_code(std::errc::is_a_directory)));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + gf::path_to_utf8(file));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + gf::path_to_utf8(file));
  return text;
}

void require_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(dir) + ": " + os_reason(ec));
  if (!fs::is_directory(st))
    throw std::runtime_error("cannot read " + gf::path_to_utf8(dir) + ": " +
                             os_reason(std::make_error_code(std::errc::not_a_directory)));
}

// Through a temporary file renamed over the destination: an interrupted run never leaves a
// half-written manifest where the server serves it.
// ---- arguments ---------------------------------------------------------------------

struct Args {
  std::vector<std::string> positional;
  std::optional<std::string> game_version, base_url, output, serial, expires_in, key, public_key;
  bool allow_protected = false;
  bool append = false;
};

Args parse_args(const std::vector<std::string>& argv, const std::string& command) {
  const bool build = command == "build";
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&](const std::string& name) {
      if (inline_value) return *inline_value;
      if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
      return argv[++i];
    };
    if (build && arg == "--game-version") {
      a.game_version = value(arg);
    } else if (build && arg == "--base-url") {
      a.base_url = value(arg);
    } else if ((build || command == "keygen") && (arg == "-o" || arg == "--output")) {
      a.output = value(arg);
    } else if (build && arg == "--allow-protected" && !inline_value) {
      a.allow_protected = true;
    } else if (build && arg == "--serial") {
      a.serial = value(arg);
    } else if (build && arg == "--expires-in") {
      a.expires_in = value(arg);
    } else if (command == "sign" && arg == "--key") {
      a.key = value(arg);
    } else if (command == "sign" && arg == "--append" && !inline_value) {
      a.append = true;
    } else if (command == "verify" && arg == "--public-key") {
      a.public_key = value(arg);
    } else if (arg == "--") {
      for (++i; i < argv.size(); ++i) a.positional.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option " + argv[i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// A whole number from 1 to `max`.
std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max)
    throw UsageError(option + " must be a whole number from 1 to " + std::to_string(max) + ", got \"" + text + "\"");
  return v;
}

constexpr std::uint64_t MAX_DAYS = 36500;

// ---- build --------------------------------------------------------------------------

struct Found {
  std::string path;  // "/"-separated, relative to the client folder
  fs::path file;
  std::uint64_t size = 0;
};

std::vector<Found> walk(const fs::path& root) {
  std::vector<Found> found;
  std::error_code ec;
  // Symbolic links to folders are not followed: the walk stays inside the client folder.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const fs::file_status st = e.symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st)) continue;  // links, folders, devices, pipes
    const fs::path rel = e.path().lexically_relative(root);
    const std::string path = gf::path_to_utf8(rel.generic_u8string());
    if (path.ends_with(".part")) continue;  // the patcher's own temporary files
    const std::uintmax_t size = e.file_size(ec);
    if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(e.path()) + ": " + os_reason(ec));
    found.push_back({path, e.path(), size});
  }
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(root) + ": " + os_reason(ec));
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.path < y.path; });
  return found;
}

// Digests on every core, with a progress line on a terminal (at most five updates a second).
std::vector<std::string> digest_all(const std::vector<Found>& found) {
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (const Found& f : found) {
    files.push_back(f.file);
    total += f.size;
  }
  const bool show = stderr_is_terminal();
  std::mutex mu;
  std::size_t done_files = 0;
  std::uint64_t done_bytes = 0;
  auto last = std::chrono::steady_clock::now();
  auto on_done = [&](std::size_t i) {
    if (!show) return;
    std::lock_guard<std::mutex> lock(mu);
    ++done_files;
    done_bytes += found[i].size;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(200) && done_files != found.size()) return;
    last = now;
    const int width = 30;
    const int filled = total ? static_cast<int>(static_cast<double>(done_bytes) / total * width) : width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %s/%s MB", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done_files, found.size(),
                 gf::mb_text(done_bytes).c_str(), gf::mb_text(total).c_str());
    std::fflush(stderr);
  };
  const std::vector<gf::FileDigest> digests = gf::sha256_files(files, 0, on_done);
  if (show && !found.empty()) std::fputc('\n', stderr);

  std::vector<std::string> hex;
  for (const gf::FileDigest& d : digests) {
    if (d.error) std::rethrow_exception(d.error);
    hex.push_back(d.hex);
  }
  return hex;
}

int run_build(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "build");
  if (a.positional.size() != 1) throw UsageError("build needs exactly one CLIENT_DIR");
  if (!a.game_version) throw UsageError("build needs --game-version");
  if (a.game_version->empty()) throw UsageError("--game-version must not be empty");
  if (a.base_url && !a.base_url->empty() && !a.base_url->ends_with("/"))
    throw UsageError("--base-url must end with \"/\" (or be empty)");
  if (a.base_url && url_problem(*a.base_url))
    throw UsageError("--base-url " + *url_problem(*a.base_url));

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::uint64_t serial = a.serial ? whole_number("--serial", *a.serial, UINT64_MAX)
                                        : static_cast<std::uint64_t>(now.time_since_epoch().count());
  const std::uint64_t days = a.expires_in ? whole_number("--expires-in", *a.expires_in, MAX_DAYS) : 90;
  const gf::UtcTime expires = now + std::chrono::days(days);

  const fs::path root = gf::path_from_utf8(a.positional[0]);
  require_folder(root);
  const std::vector<Found> found = walk(root);

  std::vector<std::string> refused;
  for (const Found& f : found) {
    std::optional<std::string> why = url_problem(f.path);
    if (!why) {
      why = delivery_problem(f.path);
      if (why && a.allow_protected && gf::is_protected(f.path) && gf::path_components(f.path) &&
          !gf::is_windows_alias(f.path))
        why.reset();
    }
    if (why) refused.push_back(shown(f.path) + ": " + *why);
  }
  if (!refused.empty()) {
    std::cerr << "gfmanifest: refusing " << refused.size() << " path(s):\n";
    for (const std::string& line : refused) std::cerr << "  " << line << "\n";
    return EXIT_MISMATCH;
  }

  const std::vector<std::string> digests = digest_all(found);
  json manifest = json::object();
  manifest["gameVersion"] = *a.game_version;
  if (a.base_url) manifest["baseUrl"] = *a.base_url;
  manifest["serial"] = serial;
  manifest["expires"] = gf::format_utc_time(expires);
  json files = json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    files.push_back(json{{"path", found[i].path}, {"size", found[i].size}, {"sha256", digests[i]}});
    total += found[i].size;
  }
  manifest["files"] = std::move(files);
  const std::string text = manifest.dump(2, ' ', true) + "\n";

  if (a.output) {
    gf::replace_file_contents(gf::path_from_utf8(*a.output), text);
  } else {
#ifdef _WIN32
    // The same bytes as with -o: a text-mode stdout would put a CR before every line end.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::cout << text << std::flush;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
  }
  std::cerr << found.size() << " files, " << gf::mb_text(total) << " MB\n";
  return 0;
}

// ---- keygen and sign ----------------------------------------------------------------

// Creates `file` readable and writable by its owner alone and writes `text` into it. Never
// replaces anything: an existing file (or link) is an error, and the old key stays.
void write_new_private_file(const fs::path& file, const std::string& text) {
  const std::string shown_name = gf::path_to_utf8(file);
  const auto exists = [&] {
    return std::runtime_error(shown_name + " already exists; gfmanifest never overwrites a key file");
  };
#ifdef _WIN32
  // A protected DACL granting the owner alone full access; nothing inherited from the folder.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
    throw std::runtime_error("cannot create " + shown_name + ": no security descriptor");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) throw exists();
    throw std::runtime_error("cannot create " + shown_name + ": " + std::system_category().message(error));
  }
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && FlushFileBuffers(h);
  CloseHandle(h);
#else
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw exists();
    throw std::runtime_error("cannot create " + shown_name + ": " + std::strerror(errno));
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
#endif
  if (!ok) {
    std::error_code ec;
    fs::remove(file, ec);  // ours, just created: no half-written key is left behind
    throw std::runtime_error("cannot write " + shown_name);
  }
}

int run_keygen(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "keygen");
  if (!a.positional.empty()) throw UsageError("keygen takes no arguments besides -o KEY_FILE");
  if (!a.output || a.output->empty()) throw UsageError("keygen needs -o KEY_FILE");
  const gf::SigningKey key = gf::SigningKey::generate();
  write_new_private_file(gf::path_from_utf8(*a.output), key.pem());
  std::cout << key.public_key_base64() << "\n" << std::flush;
  std::cerr << "wrote the signing key to " << *a.output
            << ": keep it secret and keep a copy offline. Build the patcher with\n"
            << "  -DGF_MANIFEST_KEYS=" << key.public_key_base64() << "\n";
  return 0;
}

fs::path signature_file(const fs::path& manifest) {
  fs::path sig = manifest;
  sig += gf::SIGNATURE_SUFFIX;
  return sig;
}

int run_sign(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "sign");
  if (a.positional.size() != 1) throw UsageError("sign needs exactly one MANIFEST");
  if (!a.key) throw UsageError("sign needs --key KEY_FILE");
  const fs::path manifest_file = gf::path_from_utf8(a.positional[0]);
  const fs::path key_file = gf::path_from_utf8(*a.key);

  gf::SigningKey key = [&] {
    const std::string pem = read_whole(key_file);
    try {
      return gf::SigningKey::from_pem(pem);
    } catch (const std::exception& e) {
      throw std::runtime_error(*a.key + ": " + e.what());
    }
  }();
  const std::string body = read_whole(manifest_file);
  // A list the patcher would refuse anyway is not worth a signature.
  try {
    const gf::Freshness f = gf::read_freshness(gf::parse_manifest_document(body));
    // In whole seconds: the clock's own unit overflows for dates past 2262.
    if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > f.expires)
      throw std::runtime_error("it expired on " + gf::describe_utc_time(f.expires) +
                               "; build it again (gfmanifest build) before signing");
  } catch (const gf::ReleaseRefused&) {
    throw std::runtime_error(a.positional[0] +
                             ": needs \"serial\" and \"expires\" as gfmanifest build writes them");
  } catch (const std::exception& e) {
    throw std::runtime_error(a.positional[0] + ": " + e.what());
  }

  const fs::path sig_file = signature_file(manifest_file);
  std::string text;
  std::error_code ec;
  if (a.append && fs::exists(sig_file, ec)) {
    text = read_whole(sig_file);
    if (!text.empty() && text.back() != '\n') text += "\n";
  }
  text += key.signature_line(body);
  gf::replace_file_contents(sig_file, text);
  std::cerr << "signed " << a.positional[0] << " with " << key.public_key_base64() << " into "
            << gf::path_to_utf8(sig_file) << "\n";
  return 0;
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

// ---- verify -------------------------------------------------------------------------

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

int verify_files(const std::string& body, const fs::path& manifest_file, const fs::path& root);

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

namespace {

// Arguments arrive as UTF-8 text, which is how paths cross into the program.
int run(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    }
  }
  try {
    if (args.empty()) throw UsageError("missing command");
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "build") return run_build(rest);
    if (command == "verify") return run_verify(rest);
    if (command == "keygen") return run_keygen(rest);
    if (command == "sign") return run_sign(rest);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    std::cerr << "gfmanifest: " << e.what() << "\n"
              << "usage: gfmanifest build CLIENT_DIR --game-version VERSION [options]\n"
              << "       gfmanifest keygen -o KEY_FILE\n"
              << "       gfmanifest sign MANIFEST --key KEY_FILE [--append]\n"
              << "       gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]\n"
              << "(gfmanifest --help for more)\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    std::cerr << "gfmanifest: " << e.what() << "\n";
    return EXIT_USAGE;
  }
}

}  // namespace

#ifdef _WIN32
// The narrow argv is in the ANSI code page there and would garble non-ASCII folders.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(gf::path_to_utf8(fs::path(argv[i])));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
