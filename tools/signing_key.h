#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/release/release_signature.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace gf {

// The publisher's Ed25519 private key: made, stored as PEM, and used to sign release lists.
class SigningKey {
 public:
  static SigningKey generate();
  // An unencrypted PKCS#8 PEM Ed25519 key. Throws std::runtime_error otherwise.
  static SigningKey from_pem(const std::string& pem);

  std::string pem() const;
  PublicKey public_key() const;
  std::string public_key_base64() const;  // what GF_MANIFEST_KEYS holds
  // One line of a .sig file for `message`: "ed25519 BASE64\n".
  std::string signature_line(std::string_view message) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A key file is a line or two of PEM; anything larger is no key.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 64 * 1024;

struct KeyFileText {
  std::string text;
  // Set when users other than the owner may read the file (its group or others).
  std::optional<std::string> warning;
};

// The text of a key file: a regular file, not reached through a link, of at most
// MAX_KEY_FILE_BYTES. A FIFO, a device, a folder or a link is refused at once, never read
// or waited on. Throws std::runtime_error naming the file.
KeyFileText read_key_file(const std::filesystem::path& file);

}  // namespace gf
