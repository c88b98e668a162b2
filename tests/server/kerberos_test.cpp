/*
 * Sends various Authorization headers to the Kerberos authentication handler through the test
 * server helpers and checks the reply. Only the exact-case scheme "Negotiate" followed by a
 * non-blank token gets 200 with the token echoed as the body. Every other header gets a 401
 * carrying a Negotiate challenge.
 */
#include <gtest/gtest.h>

#include "server/api_kerberos.hpp"
#include "server/api_test_support.hpp"

namespace lumora::server {
namespace {

using testing::MakeRequest;
using testing::Serve;

// Blanks around the whole header are trimmed, but only one separator after the scheme is removed,
// so "Negotiate  tok en" echoes " tok en".
TEST(KerberosAuthenticate, HandsBackANegotiateTokenOrChallenges) {
  struct Case { const char* name; std::optional<std::string> authorization; int status; std::string body; };
  const Case cases[] = {
      {"no header", std::nullopt, 401, "Unauthorised.\n\n"},
      {"scheme alone", "Negotiate", 401, "Unauthorised.\n\n"},
      {"lower case scheme", "negotiate abc", 401, "Unauthorised.\n\n"},
      {"upper case scheme", "NEGOTIATE abc", 401, "Unauthorised.\n\n"},
      {"basic", "Basic dXNlcjpwYXNz", 401, "Unauthorised.\n\n"},
      {"only blanks after", "Negotiate   ", 401, "Unauthorised.\n\n"},
      {"token", "Negotiate YIIabc==", 200, "YIIabc=="},
      {"two blanks", "Negotiate  tok en", 200, " tok en"},
      {"surrounding blanks", "  Negotiate tok\t", 200, "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    // GET and POST must give the same answer.
    for (const char* method : {"GET", "POST"}) {
      Response res = Serve(kerberosAuthenticate, MakeRequest(method, "/api/kerberos-authentication", "", headers));
      EXPECT_EQ(res.Status, c.status);
      EXPECT_EQ(res.Body, c.body);
      if (c.status == 401) {
        EXPECT_EQ(res.Headers.Value("WWW-Authenticate"), "Negotiate");
        EXPECT_EQ(res.Headers.Value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.Headers.Value("X-Content-Type-Options"), "nosniff");
      } else {
        EXPECT_FALSE(res.Headers.Has("WWW-Authenticate"));
        EXPECT_EQ(res.Headers.Value("Content-Type"), "text/plain; charset=utf-8");  // sniffed from the token
      }
    }
  }
}

}  // namespace
}  // namespace lumora::server
