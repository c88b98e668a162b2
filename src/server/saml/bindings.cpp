#include "server/saml/bindings.hpp"

#include <openssl/evp.h>

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "server/saml/encoding.hpp"

namespace lumora::server::saml {
namespace {

// The page's one inline script; the policy admits it by its hash (CSP 3, hash-source).
constexpr std::string_view autoSubmitScript = "document.getElementById(\"SAMLRequestForm\").submit();";

std::string sha256Base64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64Encode({reinterpret_cast<const char*>(digest), len});
}

// Percent-encodes all but the unreserved characters (RFC 3986 2.3): "+" must not reach a form
// decoder unescaped, which would read it as a blank.
std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> RedirectBindingURL(const std::string& location, const std::string& requestXML,
                                       const std::string& relayState) {
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed) return Error::FromCode(parsed.error()).Wrap("invalid single sign-on location " + location);
  auto compressed = DeflateRaw(requestXML);
  if (!compressed) return compressed.error();
  boost::urls::url url(*parsed);
  std::string query(url.encoded_query());
  if (!query.empty()) query += '&';
  query += "SAMLRequest=" + queryEscape(Base64Encode(*compressed)) + "&RelayState=" + queryEscape(relayState);
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

PostBindingPage MakePostBindingPage(const std::string& location, const std::string& requestXML,
                                    const std::string& relayState) {
  PostBindingPage page;
  page.HTML = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signing in</title></head><body>\n"
              "<form method=\"post\" action=\"" + XMLEscape(location) + "\" id=\"SAMLRequestForm\">\n"
              "<input type=\"hidden\" name=\"SAMLRequest\" value=\"" + XMLEscape(Base64Encode(requestXML)) + "\" />\n"
              "<input type=\"hidden\" name=\"RelayState\" value=\"" + XMLEscape(relayState) + "\" />\n"
              "<noscript><input type=\"submit\" value=\"Continue\" /></noscript>\n"
              "</form>\n<script>" + std::string(autoSubmitScript) + "</script>\n</body></html>\n";
  // Nothing may load or run but the one script; the form may go to the identity provider, which
  // may redirect further (browsers apply form-action to redirects too).
  page.ContentSecurityPolicy = "default-src 'none'; script-src 'sha256-" + sha256Base64(autoSubmitScript) +
                               "'; form-action http: https:; base-uri 'none'; frame-ancestors 'none'";
  return page;
}

}  // namespace lumora::server::saml
