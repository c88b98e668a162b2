// An RSA private key made for one sign-on, and RS256 signatures with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace lumora::server::saml {

class RSAKey {
 public:
  RSAKey() = default;
  explicit RSAKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return bool(key_); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Blocks for a second or more at 4096 bits: call it off the network threads.
Result<RSAKey> GenerateRSAKey(int bits);

// RSASSA-PKCS1-v1_5 with SHA-256 (RFC 7518 3.3, "RS256") over data.
Result<std::string> SignRS256(const RSAKey& key, std::string_view data);
// Checks such a signature with the key's public half.
bool VerifyRS256(const RSAKey& key, std::string_view data, std::string_view signature);

}  // namespace lumora::server::saml
