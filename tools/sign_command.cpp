// gfmanifest sign: signs a manifest's exact bytes into MANIFEST.sig.

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "command_support.h"
#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "signing_key.h"

namespace fs = std::filesystem;

namespace gf::tool {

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

}  // namespace gf::tool
