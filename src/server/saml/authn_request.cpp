/*
 * Renders an authentication request as SAML XML text. FormatIssueInstant turns a time point into
 * UTC text, and AuthnRequestXML places that text, along with the XML-escaped string fields, into a
 * fixed template.
 */
#include "server/saml/authn_request.hpp"

#include <fmt/format.h>

#include <ctime>

#include "server/saml/encoding.hpp"

namespace lumora::server::saml {

std::string FormatIssueInstant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Before the epoch, truncating division leaves a negative remainder. Example: -1500 ms gives -1
  // s and -500, corrected to -2 s and 500, which prints as 1969-12-31T23:59:58.5Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string AuthnRequestXML(const AuthnRequest& req) {
  return fmt::format(
      "<samlp:AuthnRequest xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\""
      " xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\""
      " ID=\"{}\" Version=\"2.0\" IssueInstant=\"{}\" Destination=\"{}\""
      " AssertionConsumerServiceURL=\"{}\""
      " ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
      "<saml:Issuer Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:entity\">{}</saml:Issuer>"
      "<samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:transient\" AllowCreate=\"true\"/>"
      "</samlp:AuthnRequest>",
      XMLEscape(req.ID), FormatIssueInstant(req.IssueInstant), XMLEscape(req.Destination),
      XMLEscape(req.AssertionConsumerServiceURL), XMLEscape(req.Issuer));
}

}  // namespace lumora::server::saml
