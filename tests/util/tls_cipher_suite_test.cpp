// Cipher suite names, code points, preference order and the OpenSSL names the TLS layer uses.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <set>
#include <string>

#include "util/tls_constants/tls_cipher_suite.hpp"

namespace lumora::util::tls {
namespace {

// The table must hold 25 entries with distinct code points. Name lookup is exact and
// case-sensitive, and the CHACHA20 suites are known only by their "-OLD" spellings.
TEST(OpenSSLToIANA, HoldsTheTwentyFiveNamesWithTheirCodePoints) {
  EXPECT_EQ(OpenSSLToIANA().size(), 25u);
  std::set<CipherSuite> codes;
  for (const auto& n : OpenSSLToIANA()) codes.insert(n.Code);
  EXPECT_EQ(codes.size(), 25u) << "code points are unique";

  struct Case { const char* name; int want; };  // -1: not a name
  const Case cases[] = {
      {"RC4-SHA", 5},          {"DES-CBC3-SHA", 10},
      {"AES128-SHA", 47},      {"ECDHE-RSA-AES128-GCM-SHA256", 49199},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 49195},
      {"ECDHE-RSA-CHACHA20-POLY1305-OLD", 52392},
      {"ECDHE-ECDSA-CHACHA20-POLY1305-OLD", 52393},
      {"TLS_CHACHA20_POLY1305_SHA256", 4867},
      {"aes128-sha", -1},      {"ECDHE-RSA-CHACHA20-POLY1305", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CipherSuiteByName(c.name);
    // A found name yields its code point as a number, and a failed lookup maps to -1 so both
    // outcomes fit one column.
    EXPECT_EQ(got ? int(*got) : -1, c.want);
  }
}

// Exactly the table entries that are not TLS 1.3 must appear in the preference list, with no
// repeats. None of the first DefaultCipherSuiteCount entries may be a name from the weak set.
TEST(CipherSuitePreference, CoversEveryTLS12SuiteOnceAndKeepsWeakOnesOutOfTheDefaults) {
  auto pref = CipherSuitePreference();
  EXPECT_EQ(pref.size(), 22u);
  EXPECT_EQ(std::set<CipherSuite>(pref.begin(), pref.end()).size(), pref.size());
  for (const auto& n : OpenSSLToIANA()) {
    SCOPED_TRACE(std::string(n.Name));
    bool listed = std::find(pref.begin(), pref.end(), n.Code) != pref.end();
    EXPECT_EQ(listed, !IsTLS13CipherSuite(n.Code));
  }
  const std::set<std::string> weak = {"RC4-SHA", "ECDHE-ECDSA-RC4-SHA", "ECDHE-RSA-RC4-SHA", "DES-CBC3-SHA",
                                      "ECDHE-RSA-DES-CBC3-SHA", "AES128-SHA256", "ECDHE-ECDSA-AES128-SHA256",
                                      "ECDHE-RSA-AES128-SHA256"};
  for (std::size_t i = 0; i < DefaultCipherSuiteCount; ++i) {
    // OpenSSLCipherName turns each preferred code point back into its name for the set lookup and
    // the failure message.
    EXPECT_FALSE(weak.contains(*OpenSSLCipherName(pref[i]))) << *OpenSSLCipherName(pref[i]);
  }
  // The first and fourteenth positions are pinned, so reordering the list fails this test.
  EXPECT_EQ(pref[0], 0xC02B);
  EXPECT_EQ(pref[13], 0x0035);
}

TEST(OpenSSLCipherName, NamesWhatThisOpenSSLKnowsByTheSameCodePoint) {
  // RC4 and 3DES may be compiled out; every name OpenSSL accepts must mean our code point.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // Security level 0 lets OpenSSL accept older suites that its default level would refuse.
  SSL_CTX_set_security_level(ctx.get(), 0);
  int known = 0;
  for (const auto& n : OpenSSLToIANA()) {
    auto name = OpenSSLCipherName(n.Code);
    ASSERT_TRUE(name) << n.Name;
    SCOPED_TRACE(*name);
    const bool tls13 = IsTLS13CipherSuite(n.Code);
    // OpenSSL configures TLS 1.3 suites and older ciphers through separate calls, so each name
    // goes to the matching one; both return 1 when they accept it.
    int set = tls13 ? SSL_CTX_set_ciphersuites(ctx.get(), name->c_str())
                    : SSL_CTX_set_cipher_list(ctx.get(), name->c_str());
    // A name OpenSSL rejects is tolerated only for the RC4 and 3DES suites, which a build may
    // leave out.
    if (set != 1) {
      EXPECT_TRUE(name->find("RC4") != std::string::npos || name->find("CBC3") != std::string::npos);
      continue;
    }
    // The new SSL object reports the ciphers enabled from the context, and one of them must carry
    // the table's code point as its protocol id.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    bool found = false;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
      if (SSL_CIPHER_get_protocol_id(c) == n.Code) found = true;
    }
    EXPECT_TRUE(found);
    ++known;
  }
  // At least 19 names must be usable by the linked OpenSSL, and a code point outside the table has
  // no name.
  EXPECT_GE(known, 19);
  EXPECT_FALSE(OpenSSLCipherName(0x1234));
}

// The given order and duplicates are kept, and the first unknown name is reported. When both
// bounds are TLSv1.3, any list is refused before names are checked, as the "nope" case shows. A
// TLS 1.3 suite name is still accepted for a TLSv1.2-only range.
TEST(ParseTLSCipherSuites, KeepsTheGivenOrderOrSaysWhyNot) {
  struct Case { std::vector<std::string> names; TLSVersion min, max; std::string want; };
  const Case cases[] = {
      {{"AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256"}, Unspecified, Unspecified, "47,49199,"},
      {{"AES128-SHA", "AES128-SHA"}, TLSv12, TLSv13, "47,47,"},
      {{"TLS_AES_128_GCM_SHA256"}, TLSv12, TLSv12, "4865,"},
      {{"aes128-sha"}, Unspecified, Unspecified, "Unsupported TLS cipher suite: aes128-sha"},
      {{"AES128-SHA", "nope", "worse"}, TLSv10, TLSv12, "Unsupported TLS cipher suite: nope"},
      {{"AES128-SHA"}, TLSv13, TLSv13, "TLS cipher suite cannot be specified for TLSv1.3"},
      {{"nope"}, TLSv13, TLSv13, "TLS cipher suite cannot be specified for TLSv1.3"},
      {{"AES128-SHA"}, TLSv12, TLSv13, "47,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ParseTLSCipherSuites(c.names, c.min, c.max);
    std::string text;
    if (!got) {
      text = got.error().Message();
    } else {
      for (auto code : *got) text += std::to_string(code) + ",";
    }
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace lumora::util::tls
