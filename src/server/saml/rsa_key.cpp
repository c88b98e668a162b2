/*
 * Generates RSA keys and makes or checks RS256 (RSA with SHA-256) signatures through OpenSSL's EVP
 * interface. Generated keys are held by a shared pointer that frees the EVP_PKEY when the last
 * copy goes. Each digest context is freed on every return. Failures become Error values carrying
 * OpenSSL's queued error text.
 */
#include "server/saml/rsa_key.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace lumora::server::saml {
namespace {

Error opensslError(std::string what) {
  // Takes the earliest queued error and clears the rest, so old errors are not attached to later
  // failures.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::move(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(what + ": " + buf);
}

using MDContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

Result<RSAKey> GenerateRSAKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!raw) return opensslError("could not generate an RSA key");
  return RSAKey(std::shared_ptr<EVP_PKEY>(raw, &EVP_PKEY_free));
}

Result<std::string> SignRS256(const RSAKey& key, std::string_view data) {
  if (!key) return Error::New("no signing key");
  MDContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return opensslError("could not start an RS256 signature");
  // The first call, with a null buffer, only reports the maximum signature size. The second call
  // signs, and len becomes the actual size.
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return opensslError("RS256 signature");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    return opensslError("RS256 signature");
  sig.resize(len);
  return sig;
}

bool VerifyRS256(const RSAKey& key, std::string_view data, std::string_view signature) {
  if (!key) return false;
  MDContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A failed check leaves entries in OpenSSL's error queue. Clearing them keeps them out of a
  // later opensslError.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace lumora::server::saml
