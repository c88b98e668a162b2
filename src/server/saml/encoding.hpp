// Byte encodings the sign-on needs: base64 (standard and URL-safe), hex, raw DEFLATE, XML escaping.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lumora::server::saml {

std::string Base64Encode(std::string_view bytes);         // RFC 4648 4, with padding
std::string Base64URLEncode(std::string_view bytes);      // RFC 4648 5, without padding
Result<std::string> Base64Decode(std::string_view text);  // standard alphabet, padding optional
std::string HexEncode(std::string_view bytes);            // lower case

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper), as the HTTP-Redirect binding sends it.
Result<std::string> DeflateRaw(std::string_view bytes);
Result<std::string> InflateRaw(std::string_view bytes, std::size_t maxBytes);

// Escapes text for an XML attribute value in double quotes or for element content.
std::string XMLEscape(std::string_view text);

}  // namespace lumora::server::saml
