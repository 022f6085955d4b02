// gfmanifest sign: signs a manifest's exact bytes into MANIFEST.sig.

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "command_support.h"
#include "engine/base/utf8_path.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "safe_output.h"
#include "signing_key.h"

namespace fs = std::filesystem;

namespace gf::tool {

// from_pem sees only the text, so its errors get the key file's name in front here, while
// read_key_file's errors already carry it. A warning about the file goes to stderr and doesn't
// stop the signing.
gf::SigningKey read_signing_key(const std::string& key_name) {
  const gf::KeyFileText file = gf::read_key_file(gf::path_from_utf8(key_name));
  if (file.warning) std::cerr << "gfmanifest: warning: " << *file.warning << "\n";
  try {
    return gf::SigningKey::from_pem(file.text);
  } catch (const std::exception& e) {
    throw std::runtime_error(key_name + ": " + e.what());
  }
}

// The manifest is read once, so the bytes whose expiry is checked are the very bytes signed. The
// checks and the size limit come before the write, so a refusal leaves an existing signature file
// as it was. Without `append`, the new line replaces whatever that file held.
void sign_manifest(const fs::path& manifest_file, const gf::SigningKey& key, bool append, bool report) {
  const std::string name = gf::path_to_utf8(manifest_file);
  const std::string body = read_whole(manifest_file);
  // A list the patcher would refuse anyway is not worth a signature.
  try {
    const gf::Freshness f = gf::read_freshness(gf::parse_manifest_document(body));
    // In whole seconds: the clock's own unit overflows for dates past 2262.
    if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > f.expires)
      throw std::runtime_error("it expired on " + gf::describe_utc_time(f.expires) +
                               "; build it again (gfmanifest build) before signing");
  } catch (const gf::ReleaseRefused&) {
    throw std::runtime_error(name + ": needs \"serial\" and \"expires\" as gfmanifest build writes them");
  } catch (const std::exception& e) {
    // The expiry error thrown inside the try lands here too, which is how it gets the manifest's
    // name.
    throw std::runtime_error(name + ": " + e.what());
  }

  const fs::path sig_file = signature_file(manifest_file);
  const std::string line = key.signature_line(body);
  std::string text;
  if (append) {
    // Appending to a file that can't be read would drop the signatures it holds.
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link counts as present and isn't taken
    // for a missing file. The type is tested before `ec` because a file that doesn't exist may set
    // `ec` as well, and that case simply starts an empty list.
    const fs::file_status st = fs::symlink_status(sig_file, ec);
    if (st.type() != fs::file_type::not_found) {
      if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(sig_file) + ": " + ec.message());
      text = read_whole(sig_file);
      // Without this newline the new signature would run on from the last line and spoil both.
      if (!text.empty() && text.back() != '\n') text += "\n";
    }
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      // Only the copy being compared loses its '\r', so a file saved with CRLF still shows a
      // duplicate and its text stays unchanged.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Ed25519 signatures are deterministic: the same key and manifest bytes give the same line,
      // so comparing text is enough to find a repeat.
      if (l + "\n" == line) {
        std::cerr << gf::path_to_utf8(sig_file) << " already holds this key's signature of " << name << "\n";
        return;
      }
    }
  }
  text += line;
  if (text.size() > gf::MAX_SIGNATURE_BYTES)
    throw std::runtime_error(gf::path_to_utf8(sig_file) + " would be " + std::to_string(text.size()) +
                             " bytes, over the " + std::to_string(gf::MAX_SIGNATURE_BYTES / 1024) +
                             " KiB patchers read; sign without --append");
  write_output_file(sig_file, text);
  if (report)
    std::cerr << "signed " << name << " with " << key.public_key_base64() << " into " << gf::path_to_utf8(sig_file)
            << "\n";
}

int run_sign(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "sign");
  if (a.positional.size() != 1) throw UsageError("sign needs exactly one MANIFEST");
  if (!a.key) throw UsageError("sign needs --key KEY_FILE");
  const gf::SigningKey key = read_signing_key(*a.key);
  sign_manifest(gf::path_from_utf8(a.positional[0]), key, a.append);
  return 0;
}

}  // namespace gf::tool
