// The service-provider pieces of SAML sign-on, without the HTTP server around them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <pugixml.hpp>

#include <regex>
#include <set>

#include "server/saml/authn_request.hpp"
#include "server/saml/bindings.hpp"
#include "server/saml/encoding.hpp"
#include "server/saml/idp_metadata.hpp"
#include "server/saml/metadata_fetch.hpp"
#include "server/saml/rsa_key.hpp"
#include "server/saml/secure_random.hpp"
#include "server/saml/service_provider.hpp"
#include "server/saml/tracking_cookie.hpp"
#include "server/saml_fake_idp.hpp"

namespace lumora::server::saml {
namespace {

using testing::FakeIdP;
using testing::IdPMetadataXML;

// Copies of the binding names as std::string, so the tests can join them with + into expected
// texts.
const std::string redirect(HTTPRedirectBinding);
const std::string post(HTTPPostBinding);

// The first value of a query parameter, decoded as a form would be ("+" is a blank).
std::string queryParam(const std::string& url, const std::string& key) {
  // params() decodes percent-escapes and "+"; the "<bad url>" and "<absent>" markers make a failed
  // lookup show in the expectation message instead of passing as an empty value.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "<bad url>";
  for (auto p : u->params()) {
    if (p.key == key) return std::string(p.value);
  }
  return "<absent>";
}

// Over 50 rounds each identifier must match its pattern: a version-4 UUID whose variant nibble is
// 8 to b, a relay state of 56 URL-safe base64 characters, and "id-" followed by 40 hex digits.
TEST(SecureRandom, GivesIdentifiersOfTheRightShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = NewUUIDv4(), relay = NewRelayState(), id = NewRequestID();
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << uuid;
    EXPECT_TRUE(std::regex_match(relay, std::regex("[A-Za-z0-9_-]{56}"))) << relay;
    EXPECT_TRUE(std::regex_match(id, std::regex("id-[0-9a-f]{40}"))) << id;
    seen.insert(uuid);
    seen.insert(relay);
  }
  // 50 UUIDs plus 50 relay states, all distinct, give 100 entries; any repeat would shrink the
  // set. Request IDs are not added.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Encoding, Base64AndRawDeflateRoundTrip) {
  struct Case { std::string in, b64, b64url; };
  // The cases cover all three padding lengths, e.g. "f" is one byte and needs "Zg==", while the
  // URL form drops the padding and maps + and / to - and _, so bytes fb ff give "+/8=" and "-_8".
  const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(Base64URLEncode(c.in), c.b64url);
    auto back = Base64Decode(c.b64);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
  // '*' is outside the base64 alphabet, so decoding fails.
  EXPECT_FALSE(Base64Decode("a*b="));
  const std::string text(5000, 'x');
  auto packed = DeflateRaw(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 100u);
  // A zlib stream usually begins with byte 0x78; a different first byte shows the output is
  // headerless raw deflate.
  EXPECT_NE(static_cast<unsigned char>((*packed)[0]), 0x78);  // no zlib header
  auto unpacked = InflateRaw(*packed, 1 << 20);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, text);
}

TEST(IdPMetadata, FindsTheSignOnServicesOrSaysWhyNot) {
  const std::string both = IdPMetadataXML({{post, "https://idp/post"}, {redirect, "https://idp/redirect"}});
  const std::string postOnly = IdPMetadataXML({{post, "https://idp/post"}});
  const std::string entities =
      "<EntitiesDescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\">"
      "<EntityDescriptor entityID=\"sp\"><SPSSODescriptor/></EntityDescriptor>"
      "<EntityDescriptor entityID=\"idp2\"><IDPSSODescriptor>"
      "<SingleSignOnService Binding=\"" + redirect + "\" Location=\"https://idp2/sso\"/>"
      "</IDPSSODescriptor></EntityDescriptor></EntitiesDescriptor>";
  const std::string noIdP =
      "<EntitiesDescriptor><EntityDescriptor entityID=\"sp\"><SPSSODescriptor/></EntityDescriptor></EntitiesDescriptor>";
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
      "<EntityDescriptor entityID=\"&lol2;\"><IDPSSODescriptor/></EntityDescriptor>";
  // want holds "binding location" of the chosen service, the parse error message, or "none" when
  // the metadata parses but no service has a known binding.
  struct Case { const char* name; std::string xml; std::string want; };  // want: "binding location" or error
  // The redirect binding wins even when the post service is listed first; in an EntitiesDescriptor
  // the SP entity is skipped for the first one with an IDPSSODescriptor; a document with a DTD
  // gets its own refusal message.
  const Case cases[] = {
      {"redirect preferred", both, redirect + " https://idp/redirect"},
      {"post only", postOnly, post + " https://idp/post"},
      {"first idp entity", entities, redirect + " https://idp2/sso"},
      {"no idp entity", noIdP, "no entity found with IDPSSODescriptor"},
      {"dtd refused", laughs, "the metadata holds a DTD, which is not accepted"},
      {"not xml", "<EntityDescriptor>", "the metadata is not XML: Start-end tags mismatch"},
      {"other root", "<html/>", "the metadata is neither an EntityDescriptor nor an EntitiesDescriptor"},
      {"no binding", IdPMetadataXML({{"urn:other", "https://idp/x"}}), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = ParseIdPMetadata(c.xml);
    std::string got;
    if (!md) {
      got = md.error().Message();
    } else {
      // Null when no listed service uses a known binding.
      const SSOService* s = ChooseSSOService(*md);
      got = s ? s->Binding + " " + s->Location : "none";
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(AuthnRequest, CarriesEveryFieldOfTheRequest) {
  using namespace std::chrono;
  // 120 ms past the second appears as ".12Z" in IssueInstant, while a whole second prints with no
  // fraction, as the last check shows.
  const auto t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 120ms;
  // The & in Destination and the quotes in Issuer test escaping: the XML must still parse and give
  // back the values unchanged.
  const std::string xml = AuthnRequestXML({.ID = "id-0123",
                                           .IssueInstant = t,
                                           .Destination = "https://idp/sso?a=1&b=2",
                                           .AssertionConsumerServiceURL = "http://here:8080/api/saml-assert",
                                           .Issuer = "https://audience/\"x\""});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto root = doc.document_element();
  EXPECT_STREQ(root.name(), "samlp:AuthnRequest");
  EXPECT_STREQ(root.attribute("xmlns:samlp").value(), "urn:oasis:names:tc:SAML:2.0:protocol");
  EXPECT_STREQ(root.attribute("xmlns:saml").value(), "urn:oasis:names:tc:SAML:2.0:assertion");
  EXPECT_STREQ(root.attribute("ID").value(), "id-0123");
  EXPECT_STREQ(root.attribute("Version").value(), "2.0");
  EXPECT_STREQ(root.attribute("IssueInstant").value(), "2026-01-02T03:04:05.12Z");
  EXPECT_STREQ(root.attribute("Destination").value(), "https://idp/sso?a=1&b=2");
  EXPECT_STREQ(root.attribute("AssertionConsumerServiceURL").value(), "http://here:8080/api/saml-assert");
  EXPECT_STREQ(root.attribute("ProtocolBinding").value(), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  auto issuer = root.child("saml:Issuer");
  EXPECT_STREQ(issuer.text().get(), "https://audience/\"x\"");
  EXPECT_STREQ(issuer.attribute("Format").value(), "urn:oasis:names:tc:SAML:2.0:nameid-format:entity");
  auto policy = root.child("samlp:NameIDPolicy");
  EXPECT_STREQ(policy.attribute("AllowCreate").value(), "true");
  EXPECT_STREQ(policy.attribute("Format").value(), "urn:oasis:names:tc:SAML:2.0:nameid-format:transient");
  // No ds:Signature child, so the request goes out unsigned.
  EXPECT_FALSE(root.child("ds:Signature"));
  EXPECT_EQ(FormatIssueInstant(sys_days{2026y / 1 / 2}), "2026-01-02T00:00:00Z");
}

TEST(Bindings, RedirectKeepsTheQueryAndCarriesTheDeflatedRequest) {
  const std::string xml = "<samlp:AuthnRequest ID=\"id-1\"/>" + std::string(300, ' ');
  for (const std::string location : {"https://idp/sso", "https://idp/sso?tenant=a%20b&x=1"}) {
    SCOPED_TRACE(location);
    auto url = RedirectBindingURL(location, xml, "relay-1");
    ASSERT_TRUE(url);
    // rfind with position 0 is a prefix test: the URL must start with the location unchanged, so
    // an existing query survives.
    EXPECT_EQ(url->rfind(location, 0), 0u) << *url;
    if (location.find('?') != std::string::npos) {
      // "a%20b" decodes to "a b", so the existing parameter was carried over intact.
      EXPECT_EQ(queryParam(*url, "tenant"), "a b");
    }
    EXPECT_EQ(queryParam(*url, "RelayState"), "relay-1");
    // The SAMLRequest value undoes in three steps: base64 decode, raw inflate, then compare with
    // the original XML.
    auto b64 = Base64Decode(queryParam(*url, "SAMLRequest"));
    ASSERT_TRUE(b64);
    auto inflated = InflateRaw(*b64, 1 << 20);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(*inflated, xml);
  }
}

TEST(Bindings, PostPageSubmitsItselfUnderAStrictPolicy) {
  const auto page = MakePostBindingPage("https://idp/sso?x=\"1\"", "<r/>", "relay-2");
  // The quotes in the action URL must appear as &quot; inside the attribute.
  EXPECT_NE(page.HTML.find("action=\"https://idp/sso?x=&quot;1&quot;\""), std::string::npos) << page.HTML;
  EXPECT_NE(page.HTML.find("name=\"SAMLRequest\" value=\"" + Base64Encode("<r/>") + "\""), std::string::npos);
  EXPECT_NE(page.HTML.find("name=\"RelayState\" value=\"relay-2\""), std::string::npos);
  // Everything is denied by default, and scripts are allowed only by a sha256 hash.
  EXPECT_NE(page.ContentSecurityPolicy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.ContentSecurityPolicy.find("script-src 'sha256-"), std::string::npos);
}

TEST(TrackingCookie, IsAnRS256TokenSignedWithTheSignOnKey) {
  auto key = GenerateRSAKey(1024);
  ASSERT_TRUE(key);
  // A fixed Now of 1,800,000,000 s makes exp exactly checkable: 1,800,000,090, i.e. 90 seconds
  // later, the same span as the cookie's Max-Age=90.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto jwt = TrackingJWT(*key, {.RelayState = "relay", .RequestID = "id-9", .URI = "/api/saml-login?x=1",
                                .RootURL = "https://aud/", .Now = now});
  ASSERT_TRUE(jwt);
  const auto dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  ASSERT_NE(dot1, dot2);
  // Maps - and _ back to + and / so Base64Decode can read a JWT segment; padding is not added
  // back.
  auto fromURL = [](std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return Base64Decode(s).value();
  };
  EXPECT_EQ(boost::json::parse(fromURL(jwt->substr(0, dot1))).at("alg").as_string(), "RS256");
  auto claims = boost::json::parse(fromURL(jwt->substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
  EXPECT_EQ(claims.at("sub").as_string(), "relay");
  EXPECT_EQ(claims.at("id").as_string(), "id-9");
  EXPECT_EQ(claims.at("uri").as_string(), "/api/saml-login?x=1");
  EXPECT_EQ(claims.at("aud").as_string(), "https://aud/");
  // Both the audience and the issuer are the root URL.
  EXPECT_EQ(claims.at("iss").as_string(), "https://aud/");
  EXPECT_EQ(claims.at("exp").as_int64(), 1'800'000'090);
  // The signed input is header.payload, everything before the last dot; one extra byte must fail
  // verification.
  EXPECT_TRUE(VerifyRS256(*key, jwt->substr(0, dot2), fromURL(jwt->substr(dot2 + 1))));
  EXPECT_FALSE(VerifyRS256(*key, jwt->substr(0, dot2) + "x", fromURL(jwt->substr(dot2 + 1))));
  // The cookie name is "saml_" plus the first argument, and Secure appears only when the last
  // argument is true.
  EXPECT_EQ(TrackingSetCookie("r", "t", "/api/saml-assert", true),
            "saml_r=t; Path=/api/saml-assert; Max-Age=90; HttpOnly; Secure");
  EXPECT_EQ(TrackingSetCookie("r", "t", "/x/api/saml-assert", false),
            "saml_r=t; Path=/x/api/saml-assert; Max-Age=90; HttpOnly");
}

TEST(MetadataFetch, ReadsTheDocumentWithinItsLimits) {
  FakeIdP idp;
  // Each case's want is a fragment searched for in the body on success or in the error message on
  // failure.
  idp.Set("/ok", {200, "<md/>"});
  idp.Set("/gone", {404, "no"});
  idp.Set("/big", {200, std::string(2000, 'x')});
  struct Case { std::string url; std::string want; };  // want: body or error text fragment
  // A port with no listener, a file: URL and an empty URL must all fail; for the last two only the
  // "GET <url>: " prefix is checked.
  const Case cases[] = {
      {idp.URL("/ok"), "<md/>"},
      {idp.URL("/gone"), "GET " + idp.URL("/gone") + ": status 404"},
      {idp.URL("/big"), "the metadata is larger than 1000 bytes"},
      {"http://127.0.0.1:" + std::to_string(FakeIdP::ClosedPort()) + "/x", "Failed to connect"},
      {"file:///etc/passwd", "GET file:///etc/passwd: "},
      {"", "GET : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = FetchMetadata(c.url, {.maxBytes = 1000});
    // Success yields the body, failure the message, so one substring check covers both kinds of
    // case.
    const std::string text = got ? *got : got.error().Message();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST(ServiceProvider, StartsTheFlowWithTheRedirectOrThePostBinding) {
  FakeIdP idp;
  // The post service is listed before the redirect one, so redirect is still chosen; its
  // location's query t=1 must survive into the redirect URL.
  idp.Set("/redirect", {200, IdPMetadataXML({{post, "https://idp/post"}, {redirect, "https://idp/sso?t=1"}})});
  idp.Set("/post", {200, IdPMetadataXML({{post, "https://idp/post"}})});
  auto key = GenerateRSAKey(1024);
  ASSERT_TRUE(key);
  for (const std::string path : {"/redirect", "/post"}) {
    SCOPED_TRACE(path);
    auto sp = NewServiceProvider("https://aud/", *key, idp.URL(path));
    ASSERT_TRUE(sp) << sp.error().Message();
    // ACSURL is set after construction and before StartFlow.
    sp->ACSURL = "http://h/api/saml-assert";
    auto start = StartFlow(*sp, {.RequestURI = "/api/saml-login", .CookiePath = "/api/saml-assert"});
    ASSERT_TRUE(start) << start.error().Message();
    // The Set-Cookie value must begin with saml_<RelayState>=, naming the cookie after this flow's
    // relay state.
    EXPECT_EQ(start->SetCookie.rfind("saml_" + start->RelayState + "=", 0), 0u);
    if (path == "/redirect") {
      EXPECT_EQ(start->Status, 302);
      EXPECT_EQ(queryParam(start->Location, "t"), "1");
      EXPECT_EQ(queryParam(start->Location, "RelayState"), start->RelayState);
      auto xml = InflateRaw(Base64Decode(queryParam(start->Location, "SAMLRequest")).value(), 1 << 20).value();
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(xml.c_str()));
      // The ID inside the deflated request must equal the RequestID that StartFlow reports.
      EXPECT_EQ(doc.document_element().attribute("ID").value(), start->RequestID);
      EXPECT_STREQ(doc.document_element().attribute("Destination").value(), "https://idp/sso?t=1");
    } else {
      // With only the post binding the flow answers 200 with an HTML page and no Location.
      EXPECT_EQ(start->Status, 200);
      EXPECT_TRUE(start->Location.empty());
      EXPECT_EQ(start->ContentType, "text/html");
      EXPECT_NE(start->Body.find("value=\"" + start->RelayState + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lumora::server::saml
