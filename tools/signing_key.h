#pragma once
#include <memory>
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

}  // namespace gf
