// OpenSSL configuration of the HTTPS listener.
#include "server/http/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "util/tls_constants/tls_cipher_suite.hpp"

namespace lumora::server::http {

namespace {

// TLS 1.0-1.2 suites in the server's order of preference (IANA code points); the last six are on
// only when the configuration names them.
constexpr std::uint16_t preferenceOrder[] = {
    0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014, 0x009C,
    0x009D, 0x002F, 0x0035, 0xC012, 0x000A, 0xC023, 0xC027, 0x003C, 0xC007, 0xC011, 0x0005};
// The first 16 entries of preferenceOrder are used when the configuration names no suites.
constexpr std::size_t defaultSuiteCount = 16;

// TLS 1.3 suites are set apart because SSL_CTX_set_ciphersuites governs them and
// SSL_CTX_set_cipher_list does not.
constexpr const char* tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Used, in this order, when the configuration lists no groups.
constexpr const char* defaultGroups = "X25519:P-256:P-384:P-521";

// The suites with AES-GCM (TLS 1.2 and 1.3), and the two ChaCha20-Poly1305 ones of TLS 1.2.
bool isAESGCM(std::uint16_t code) {
  // TLS 1.3 codes are listed too, since onClientHello tests the client's first known code,
  // whichever version it belongs to.
  for (std::uint16_t c : {0xC02B, 0xC02F, 0xC02C, 0xC030, 0x009C, 0x009D, 0x1301, 0x1302})
    if (code == c) return true;
  return false;
}
constexpr std::uint16_t chachaSuites[] = {0xCCA9, 0xCCA8};

// Whether this processor computes AES-GCM in hardware; without it ChaCha20-Poly1305 is faster.
bool hasAESGCMHardware() {
#if defined(__x86_64__) || defined(__i386__)
  // Evaluated once per process; both the AES instructions and the carry-less multiply used for
  // GHASH must be present.
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#elif defined(__aarch64__)
  // The hardware capability bits are read from the auxiliary vector; AES and PMULL are the Arm
  // counterparts.
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_AES) && (getauxval(AT_HWCAP) & HWCAP_PMULL);
  return has;
#else
  return false;
#endif
}

// On a processor without AES-GCM hardware, and for a client whose first suite that we know is not
// AES-GCM (it most likely computes AES slowly), the ChaCha20-Poly1305 suites go ahead of the
// AES-GCM ones. Both orders of the enabled suites are kept with the context.
struct CipherOrders {
  std::string chachaFirst;  // empty: no ChaCha20-Poly1305 suite is enabled, nothing to reorder
};

// The ex_data free callback runs when the SSL_CTX is freed, so the stored CipherOrders lives
// exactly as long as its context.
void freeCipherOrders(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CipherOrders*>(ptr); }

int cipherOrdersIndex() {
  // One ex_data slot serves every context; it is allocated on first use and registered with the
  // free callback.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCipherOrders);
  return index;
}

// A linear scan of the table; it decides which codes of the client's offer onClientHello skips.
bool knownSuite(std::uint16_t code) {
  for (const auto& named : util::tls::OpenSSLToIANA())
    if (named.Code == code) return true;
  return false;
}

int onClientHello(SSL* ssl, int*, void*) {
  // Runs for every ClientHello; the orders come from the context, since the callback argument is
  // registered as null.
  const auto* orders = static_cast<const CipherOrders*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cipherOrdersIndex()));
  if (!orders || orders->chachaFirst.empty()) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* offered = nullptr;
  const std::size_t len = SSL_client_hello_get0_ciphers(ssl, &offered);
  bool aesPreferred = false;
  // The offer is a list of two-byte big-endian codes, so bytes C0 2B read as 0xC02B; an odd
  // trailing byte is ignored.
  for (std::size_t i = 0; i + 1 < len; i += 2) {
    const auto code = static_cast<std::uint16_t>(offered[i] << 8 | offered[i + 1]);
    if (!knownSuite(code)) continue;  // signalling values, GREASE, suites we never name
    // Only the client's first known suite decides.
    aesPreferred = isAESGCM(code);
    break;
  }
  // SSL_set_cipher_list changes only this connection, so other clients keep the context's order.
  if (!aesPreferred) SSL_set_cipher_list(ssl, orders->chachaFirst.c_str());
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::string opensslError() {
  // Takes the earliest queued error, then clears the rest so they do not turn up in a later
  // message.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Every suite OpenSSL knows, by code point.
const std::map<std::uint16_t, std::string>& knownSuites() {
  static const std::map<std::uint16_t, std::string> known = [] {
    std::map<std::uint16_t, std::string> m;
    // A throwaway context at security level 0 with every cipher enabled, so the map also lists
    // suites a normal level would hide.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    SSL* ssl = SSL_new(ctx);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      // Keyed by the two-byte code point; the value is OpenSSL's own name, which cipher strings
      // need.
      m[static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c))] = SSL_CIPHER_get_name(c);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return m;
  }();
  return known;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // RFC 7301: the server's preference decides; "h2" first.
  for (const char* want : {"h2", "http/1.1"}) {
    const std::size_t wantLen = std::strlen(want);
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length running past the end stops the scan of a malformed list.
      if (i + 1 + len > inlen) break;
      if (len == wantLen && std::memcmp(in + i + 1, want, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // With no common protocol, the handshake goes on without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

// Opens and closes the file so that a missing or unreadable path gives a message such as "open
// cert.pem: no such file or directory", with the first letter lowered.
Result<void> readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error::New(fmt::format("open {}: {}", path, why));
  }
  std::fclose(f);
  return {};
}

}  // namespace

namespace {

// Walks preferenceOrder, with the two ChaCha20 suites moved to its front when chachaFirst is set,
// and keeps the codes found in suites. Their OpenSSL names are joined with ':'. The
// configuration's own order is ignored, and codes outside preferenceOrder are dropped.
std::string listFor(const std::vector<std::uint16_t>& suites, bool chachaFirst) {
  std::vector<std::uint16_t> order(std::begin(preferenceOrder), std::end(preferenceOrder));
  if (chachaFirst) {
    std::erase_if(order, [](std::uint16_t c) { return c == chachaSuites[0] || c == chachaSuites[1]; });
    order.insert(order.begin(), std::begin(chachaSuites), std::end(chachaSuites));
  }
  std::string out;
  for (std::uint16_t code : order) {
    if (std::find(suites.begin(), suites.end(), code) == suites.end()) continue;
    auto it = knownSuites().find(code);
    if (it == knownSuites().end()) continue;  // not built into this OpenSSL (RC4)
    if (!out.empty()) out += ":";
    out += it->second;
  }
  return out;
}

}  // namespace

std::string CipherListFor(const std::vector<std::uint16_t>& suites) { return listFor(suites, false); }

Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const TLSSetup& setup) {
  const auto& tc = setup.tls;
  // An HTTP/2 client must be able to agree on a suite that RFC 7540 9.2.2 allows.
  if (setup.enableHTTP2 && !setup.configuredSuites.empty() && (tc.MinVersion == 0 || tc.MinVersion < 0x0304)) {
    const auto& s = setup.configuredSuites;
    if (std::find(s.begin(), s.end(), 0xC02F) == s.end() && std::find(s.begin(), s.end(), 0xC02B) == s.end())
      return Error::New(
          "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at least one "
          "of TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)");
  }

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // Without a configured minimum, TLS 1.0 upward is allowed and the maximum is 0, which OpenSSL
  // takes as its highest version. A configured MaxVersion is used only together with a MinVersion.
  const int minVersion = tc.MinVersion ? tc.MinVersion : TLS1_VERSION;
  const int maxVersion = tc.MinVersion ? tc.MaxVersion : 0;
  SSL_CTX_set_min_proto_version(native, minVersion);
  SSL_CTX_set_max_proto_version(native, maxVersion);
  // TLS 1.0 and 1.1 need OpenSSL's legacy security level for their signature hashes.
  if (minVersion < TLS1_2_VERSION || tc.AllowLegacySecurityLevel) SSL_CTX_set_security_level(native, 0);
  // Server preference makes the order built here decide; PRIORITIZE_CHACHA lets OpenSSL put
  // ChaCha20 first for a client that itself prefers it.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_NO_COMPRESSION);

  std::vector<std::uint16_t> suites = tc.CipherSuites;
  // With no configured suites, the first 16 of preferenceOrder are used.
  if (suites.empty()) suites.assign(preferenceOrder, preferenceOrder + defaultSuiteCount);
  std::string list = CipherListFor(suites);
  // The list is empty when no configured code is both in preferenceOrder and built into this
  // OpenSSL.
  if (list.empty() || SSL_CTX_set_cipher_list(native, list.c_str()) != 1)
    return Error::New("tls: no usable cipher suite among the configured ones: " + opensslError());
  SSL_CTX_set_ciphersuites(native, tls13Suites);
  const bool chachaEnabled = std::any_of(suites.begin(), suites.end(), [](std::uint16_t c) {
    return c == chachaSuites[0] || c == chachaSuites[1];
  });
  // Without AES hardware, the context's default order itself starts with ChaCha20.
  if (chachaEnabled && !hasAESGCMHardware()) {
    list = listFor(suites, true);
    SSL_CTX_set_cipher_list(native, list.c_str());  // the same suites as above, in another order
  }
  auto orders = std::make_unique<CipherOrders>();
  // chachaFirst is also kept on AES hardware, where onClientHello applies it to clients whose
  // first known suite is not AES-GCM.
  if (chachaEnabled) orders->chachaFirst = listFor(suites, true);
  // The context owns orders only once it is stored; if storing fails, the unique_ptr frees it.
  if (SSL_CTX_set_ex_data(native, cipherOrdersIndex(), orders.get()) == 1) orders.release();
  SSL_CTX_set_client_hello_cb(native, onClientHello, nullptr);

  std::string groups;
  for (const auto& g : tc.Groups) groups += (groups.empty() ? "" : ":") + g;
  // Configured groups are joined with ':', so {"X25519", "P-256"} becomes "X25519:P-256".
  if (groups.empty()) groups = defaultGroups;
  if (SSL_CTX_set1_groups_list(native, groups.c_str()) != 1)
    return Error::New("tls: cannot set key-exchange groups " + groups + ": " + opensslError());

  // Without HTTP/2 no ALPN callback is set, so no protocol is selected.
  if (setup.enableHTTP2) SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);

  // Checked first so that a missing file gives a plain system error rather than OpenSSL's message.
  if (auto r = readable(setup.certFile); !r) return r.error();
  if (auto r = readable(setup.keyFile); !r) return r.error();
  if (SSL_CTX_use_certificate_chain_file(native, setup.certFile.c_str()) != 1)
    return Error::New(fmt::format("tls: failed to load certificate {}: {}", setup.certFile, opensslError()));
  if (SSL_CTX_use_PrivateKey_file(native, setup.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error::New(fmt::format("tls: failed to load private key {}: {}", setup.keyFile, opensslError()));
  // Fails when the key does not belong to the leaf certificate loaded above.
  if (SSL_CTX_check_private_key(native) != 1)
    return Error::New("tls: private key does not match public key");
  return ctx;
}

}  // namespace lumora::server::http
