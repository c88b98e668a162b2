// The sign-on endpoints against a fake identity provider on loopback.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include <regex>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "server/api.hpp"
#include "server/api_saml.hpp"
#include "server/api_test_support.hpp"
#include "server/saml/encoding.hpp"
#include "server/saml/idp_metadata.hpp"
#include "server/saml_fake_idp.hpp"
#include "server/static.hpp"

namespace lumora::server {
namespace {

using testing::FakeIdP;
using testing::IdPMetadataXML;
using testing::LinesLog;
using testing::MakeRequest;
using testing::Serve;

// The binding identifiers are the keys under which the fake metadata lists each endpoint.
const std::string redirect(saml::HTTPRedirectBinding);
const std::string post(saml::HTTPPostBinding);

// The handler fills this template's GlobalParams into one script element per key. pageGlobal reads
// those elements back.
const std::string indexTemplate =
    "<!DOCTYPE html><html><head><base href=\"{{.JsBaseURL}}dist/\"></head><body>"
    "{{range $key, $value := .GlobalParams}}<script>window[\"{{$key}}\"] = \"{{$value}}\";</script>{{end}}"
    "</body></html>";

// params() yields percent-decoded values. The two angle-bracket sentinels make a bad URL or a
// missing key show up plainly in a failed comparison.
std::string queryParam(const std::string& url, const std::string& key) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "<bad url>";
  for (auto p : u->params())
    if (p.key == key) return std::string(p.value);
  return "<absent>";
}

// Percent-encodes every byte except letters and digits (ASCII only in the default C locale), so
// spaces become "%20" and never "+". For example, '\n' (0x0A) becomes "%0A": the high nibble 0 and
// the low nibble 10 index "0" and "A".
std::string formEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value of the page global `key`, read back as a JavaScript engine would read the literal
// (our escapes are JSON's), or "<missing>" when the script element does not hold it whole.
std::string pageGlobal(const std::string& page, const std::string& key) {
  const std::string open = "<script>window[\"" + key + "\"] = ";
  const auto start = page.find(open);
  if (start == std::string::npos) return "<missing>";
  const auto end = page.find("</script>", start);
  // When no closing tag follows, end is npos and substr takes the rest of the page. That text ends
  // in "</html>", not ';', so the function reports "<missing>".
  std::string literal = page.substr(start + open.size(), end - start - open.size());
  if (literal.empty() || literal.back() != ';') return "<missing>";
  literal.pop_back();
  boost::system::error_code ec;
  // The literal must parse as exactly one JSON string. Text that broke out of the quotes would
  // leave trailing content or another type, and that is reported together with the raw literal.
  auto v = boost::json::parse(literal, ec);
  if (ec || !v.is_string()) return "<not one string: " + literal + ">";
  return std::string(v.as_string());
}

// Holds one fake identity provider serving four metadata paths and eight clusters, each set up to
// reach a different outcome of the login endpoint. The clusters are stored in one transaction, and
// the handler is then built at "/api".
struct SAMLFixture {
  SAMLFixture() {
    const auto mdOf = [&](const std::string& path) { return idp.URL(path); };
    // This metadata offers both bindings. The redirect test expects the redirect endpoint to be
    // chosen, with its own "tenant=t1" query kept and SAMLRequest appended after "&".
    idp.Set("/redirect", {200, IdPMetadataXML({{post, "https://idp.example/post"},
                                                {redirect, "https://idp.example/sso?tenant=t1"}})});
    idp.Set("/post", {200, IdPMetadataXML({{post, "https://idp.example/post"}})});
    idp.Set("/broken", {200, "<EntityDescriptor><oops></EntityDescriptor>"});
    idp.Set("/missing", {404, "gone"});
    std::vector<config::ClusterInfo> clusters = {
        {.ID = "c-redirect", .SAMLAssertionAudience = "https://db.example/aud", .SAMLIdpMetadaURL = mdOf("/redirect")},
        {.ID = "c-post", .SAMLAssertionAudience = "https://db.example/aud", .SAMLIdpMetadaURL = mdOf("/post")},
        {.ID = "c-broken", .SAMLIdpMetadaURL = mdOf("/broken")},
        {.ID = "c-missing", .SAMLIdpMetadaURL = mdOf("/missing")},
        {.ID = "c-unreachable",
         .SAMLIdpMetadaURL = "http://127.0.0.1:" + std::to_string(FakeIdP::ClosedPort()) + "/md"},
        {.ID = "c-bad-audience", .SAMLAssertionAudience = "http://a b/%zz"},
        {.ID = "c-bad-metadata-url", .SAMLIdpMetadaURL = ":nope"},
        {.ID = "c-empty"},
    };
    // The transaction callback returns the full cluster list to store.
    EXPECT_TRUE(state.Transaction([&](auto) -> Result<std::vector<config::ClusterInfo>> { return clusters; }));
    Rebuild("/api");
  }
  // Tests that change conf or the root call this again afterwards, as the HTTPS test does, so the
  // handler is built with the new values.
  void Rebuild(const std::string& root) {
    handler = APIHandler(root, log, state, conf,
                         APIOptions{.box = &box, .pending = &pending, .samlKeyBits = 1024});
  }
  Response Login(const std::string& query, const std::string& root = "/api") {
    return Serve(handler, MakeRequest("GET", root + "/saml-login?" + query, "", {{"Host", "lumora.test:8080"}}));
  }
  Response Assert(const std::string& body, const std::string& root = "/api", const std::string& query = "") {
    return Serve(handler, MakeRequest("POST", root + "/saml-assert" + query, body,
                                      {{"Content-Type", "application/x-www-form-urlencoded"}}));
  }

  FakeIdP idp;
  // Stored bytes that are not gzip are served as they are.
  std::string tmpl = indexTemplate;
  // box is built from tmpl, so tmpl must stay declared above box; members are constructed in
  // declaration order.
  StaticBox box{{{"index-lumora.html", tmpl}}, std::chrono::system_clock::now()};
  config::ServerConfig conf = config::NewServerConfig();
  LinesLog log;
  config::StateManager state;
  SAMLRequests pending;
  // Default-constructed here and assigned by Rebuild in the constructor body.
  Handler handler;
};

TEST(SAMLLogin, AnswersEachFailureWithItsMessage) {
  SAMLFixture f;
  // Only a prefix is compared because message tails vary with ports and parser text.
  struct Case { std::string query; int status; std::string want; };  // want: body prefix
  const Case cases[] = {
      {"", 400, "URL parameter clusterId is missing\n"},
      {"clusterId=&user=u", 400, "URL parameter clusterId is missing\n"},
      {"clusterId=c-redirect", 400, "URL parameter user is missing\n"},
      {"clusterId=c-redirect&user=", 400, "URL parameter user is missing\n"},
      {"clusterId=nope&user=u", 500,
       "An error occurred when finding the cluster info: could not find cluster with clusterID nope\n"},
      {"clusterId=c-bad-audience&user=u", 400, "An error occurred when creating the SAML Root URL: "},
      {"clusterId=c-bad-metadata-url&user=u", 400, "An error occurred when creating the SAML IdP Metadata URL: "},
      {"clusterId=c-broken&user=u", 502, "An error occurred when fetching the SAML IdP metadata: the metadata is not XML"},
      {"clusterId=c-missing&user=u", 502, "An error occurred when fetching the SAML IdP metadata: GET http://127.0.0.1:"},
      {"clusterId=c-unreachable&user=u", 502, "An error occurred when fetching the SAML IdP metadata: GET http://127.0.0.1:"},
      {"clusterId=c-empty&user=u", 502, "An error occurred when fetching the SAML IdP metadata: GET : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response res = f.Login(c.query);
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body.rfind(c.want, 0), 0u) << res.Body;
    EXPECT_EQ(res.Headers.Value("Content-Type"), "text/plain; charset=utf-8");
  }
  // No failing login leaves a pending entry behind.
  EXPECT_EQ(f.pending.Size(), 0u);
}

TEST(SAMLLogin, RedirectsWithTheRequestCookieAndPendingEntry) {
  SAMLFixture f;
  Response res = f.Login("clusterId=c-redirect&user=alice");
  ASSERT_EQ(res.Status, 302) << res.Body;
  const std::string location = res.Headers.Value("Location");
  EXPECT_EQ(location.rfind("https://idp.example/sso?tenant=t1&SAMLRequest=", 0), 0u) << location;
  const std::string relay = queryParam(location, "RelayState");
  // The relay state is 56 characters; the POST test's pattern shows it uses letters, digits, '_'
  // and '-'.
  ASSERT_EQ(relay.size(), 56u);

  // SAMLRequest is base64 of raw-deflated XML. Inflation is capped at 1 << 20 = 1048576 bytes.
  auto xml = saml::InflateRaw(saml::Base64Decode(queryParam(location, "SAMLRequest")).value(), 1 << 20);
  ASSERT_TRUE(xml);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml->c_str()));
  auto root = doc.document_element();
  EXPECT_STREQ(root.name(), "samlp:AuthnRequest");
  EXPECT_STREQ(root.attribute("Destination").value(), "https://idp.example/sso?tenant=t1");
  EXPECT_STREQ(root.attribute("AssertionConsumerServiceURL").value(), "http://lumora.test:8080/api/saml-assert");
  EXPECT_STREQ(root.attribute("ProtocolBinding").value(), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  EXPECT_STREQ(root.child("saml:Issuer").text().get(), "https://db.example/aud");
  EXPECT_EQ(std::string(root.attribute("ID").value()).size(), 43u);

  const std::string cookie = res.Headers.Value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("saml_" + relay + "=", 0), 0u) << cookie;
  // The cookie is scoped to the assertion endpoint and lasts 90 seconds. Secure is left off
  // because this server config has no HTTPS files.
  EXPECT_NE(cookie.find("; Path=/api/saml-assert; Max-Age=90; HttpOnly"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  EXPECT_EQ(f.pending.Size(), 1u);
  // A second login by the same user gets a new relay state and a second entry; it does not replace
  // the first.
  Response second = f.Login("clusterId=c-redirect&user=alice");
  ASSERT_EQ(second.Status, 302);
  const std::string relay2 = queryParam(second.Headers.Value("Location"), "RelayState");
  EXPECT_NE(relay, relay2);
  EXPECT_EQ(f.pending.Size(), 2u);

  // Each response consumes only its own entry, once.
  Response page = f.Assert("RelayState=" + relay + "&SAMLResponse=PHNhbWw%2B");
  // "%2B" form-decodes to '+', so the stored assertion reads "PHNhbWw+".
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_ASSERTION"), "PHNhbWw+");
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_USER"), "alice");
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_CLUSTER_ID"), "c-redirect");
  // The order checked for the globals is the keys' alphabetical order: ASSERTION, then CLUSTER_ID,
  // then USER.
  EXPECT_LT(page.Body.find("SAML_LOGIN_ASSERTION"), page.Body.find("SAML_LOGIN_CLUSTER_ID"));
  EXPECT_LT(page.Body.find("SAML_LOGIN_CLUSTER_ID"), page.Body.find("SAML_LOGIN_USER"));
  Response reused = f.Assert("RelayState=" + relay + "&SAMLResponse=x");
  EXPECT_EQ(reused.Status, 400);
  EXPECT_EQ(reused.Body, "Could not find request with relay state: " + relay + "\n");
  // The second entry completes even without a SAMLResponse field, which empties the table.
  EXPECT_EQ(f.Assert("RelayState=" + relay2).Status, 200);
  EXPECT_EQ(f.pending.Size(), 0u);
}

TEST(SAMLLogin, PostOnlyProvidersGetTheSelfPostingPageAndCanComplete) {
  SAMLFixture f;
  Response res = f.Login("clusterId=c-post&user=bob");
  ASSERT_EQ(res.Status, 200) << res.Body;
  EXPECT_FALSE(res.Headers.Has("Location"));
  EXPECT_EQ(res.Headers.Value("Content-Type"), "text/html");
  // The self-posting page answers 200 with no Location header, a restrictive
  // Content-Security-Policy, and a form whose action is the POST endpoint.
  EXPECT_NE(res.Headers.Value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(res.Body.find("action=\"https://idp.example/post\""), std::string::npos) << res.Body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res.Body, m, std::regex("name=\"RelayState\" value=\"([A-Za-z0-9_-]{56})\"")));
  const std::string relay = m[1];
  EXPECT_EQ(f.pending.Size(), 1u);
  Response page = f.Assert("SAMLResponse=abc&RelayState=" + relay);
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_USER"), "bob");
}

TEST(SAMLLogin, TheAssertionConsumerFollowsTheBaseURLAndTheServersScheme) {
  SAMLFixture f;
  // Setting both HTTPS files makes the assertion consumer URL use https and adds Secure to the
  // cookie. The new root moves both the URL and the cookie Path.
  f.conf.HTTPSCertificateFile = "cert.pem";
  f.conf.HTTPSCertificateKeyFile = "key.pem";
  f.Rebuild("/lumora/api");
  Response res = f.Login("clusterId=c-redirect&user=u", "/lumora/api");
  ASSERT_EQ(res.Status, 302) << res.Body;
  auto xml = saml::InflateRaw(saml::Base64Decode(queryParam(res.Headers.Value("Location"), "SAMLRequest")).value(), 1 << 20);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("AssertionConsumerServiceURL=\"https://lumora.test:8080/lumora/api/saml-assert\""),
            std::string::npos) << *xml;
  const std::string cookie = res.Headers.Value("Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/lumora/api/saml-assert;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
}

TEST(SAMLAssert, KeepsHostileTextInsideThePageGlobals) {
  SAMLFixture f;
  // The text holds quotes, a backslash, CR, LF, closing script tags and U+2028. It must round-trip
  // through the JSON literal, and "alert(1)</script>" may never appear raw in the page.
  const std::string hostile = "a\"b\\c\nd\r</script><script>alert(1)</script>'\u2028e";
  Response res = f.Login("clusterId=c-redirect&user=" + formEscape(hostile));
  ASSERT_EQ(res.Status, 302) << res.Body;
  const std::string relay = queryParam(res.Headers.Value("Location"), "RelayState");
  Response page = f.Assert("RelayState=" + relay + "&SAMLResponse=" + formEscape(hostile));
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_ASSERTION"), hostile);
  EXPECT_EQ(pageGlobal(page.Body, "SAML_LOGIN_USER"), hostile);
  EXPECT_EQ(page.Body.find("alert(1)</script>"), std::string::npos);
}

TEST(SAMLAssert, ReadsOnlyAWellFormedFormBody) {
  SAMLFixture f;
  struct Case { std::string body; std::string query; std::string contentType; int status; std::string want; };
  // A malformed escape in the body is answered 500. A RelayState sent only in the query, or a body
  // with a non-form Content-Type, is not read, so the relay state comes out empty.
  const Case cases[] = {
      {"RelayState=%zz", "", "application/x-www-form-urlencoded", 500,
       "An error occurred while parsing the HTTP request form: invalid URL escape \"%zz\"\n"},
      {"", "?RelayState=abc", "application/x-www-form-urlencoded", 400, "Could not find request with relay state: \n"},
      {"RelayState=unknown", "", "application/x-www-form-urlencoded", 400,
       "Could not find request with relay state: unknown\n"},
      {"RelayState=unknown", "", "text/plain", 400, "Could not find request with relay state: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + c.query + " " + c.contentType);
    Response res = Serve(f.handler, MakeRequest("POST", "/api/saml-assert" + c.query, c.body, {{"Content-Type", c.contentType}}));
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Body, c.want);
  }
}

TEST(SAMLRequests, DropsSignOnsThatNoResponseClaims) {
  // Entries last 10 minutes. "old" is exactly 10 minutes old at t0 + 10 min and is refused, so an
  // age equal to the lifetime already counts as expired. "new" is 1 minute old and is returned,
  // and a second Take of it fails because Take removes the entry.
  SAMLRequests table(std::chrono::minutes(10));
  const auto t0 = SAMLRequests::Clock::now();
  table.Put("old", {.clusterID = "c", .user = "u"}, t0);
  table.Put("new", {.clusterID = "c", .user = "v"}, t0 + std::chrono::minutes(9));
  EXPECT_FALSE(table.Take("old", t0 + std::chrono::minutes(10)));
  auto got = table.Take("new", t0 + std::chrono::minutes(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "v");
  EXPECT_FALSE(table.Take("new", t0 + std::chrono::minutes(10)));
  // Size 0 shows the expired "old" entry was dropped too, not just refused.
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace lumora::server
