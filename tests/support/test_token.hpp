// Connection tokens for tests: compact JWS strings (RFC 7515) over a header and claims JSON, signed
// with HMAC the way the server checks them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::testing {

// Base64url without padding (RFC 4648 section 5).
inline std::string Base64URL(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Signed with HMAC for "HS256", "HS384" and "HS512"; any other "alg" gets otherSignature (already
// encoded) as its signature part, which is all a refusing parser needs.
inline std::string SignTestToken(std::string_view alg, std::string_view claimsJSON, std::string_view secret,
                                 std::string_view otherSignature = "") {
  const std::string input = Base64URL(std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})") + "." +
                            Base64URL(claimsJSON);
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : nullptr;
  if (!md) return input + "." + std::string(otherSignature);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace lumora::testing
