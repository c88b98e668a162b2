// Connection target resolution and the connection-token parser (compact JWT, RFC 7519/7515),
// verified with HMAC from OpenSSL; only HS256, HS384 and HS512 are ever accepted.
#include "server/jwt.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <charconv>

#include "config/server.hpp"
#include "config/state_manager.hpp"

namespace lumora::server {
namespace {

// Used when the token's endpoint has no port after a colon.
constexpr std::int64_t defaultDatabasePort = 3306;
// Every cluster built from a token gets this same ID; none is taken from the token.
constexpr std::string_view tokenClusterID = "fake-id";

// Every "alg" of RFC 7518 and EdDSA: a token naming one of them is a token, even if we refuse to
// verify it; anything else is taken for a stored cluster id.
constexpr std::array<std::string_view, 14> knownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// Only the HMAC algorithms map to a digest; null makes a verified parse refuse a token even when
// its alg is in knownAlgorithms.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// -1 for any byte outside the base64url alphabet, including '+', '/' and '='.
int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64url (RFC 4648 5), unpadded as JWS writes it; correct padding is tolerated.
std::optional<std::string> decodeSegment(std::string_view in) {
  // Only a length that is a multiple of 4 can be padded input; up to two trailing '=' are dropped,
  // e.g. "YQ==" becomes "YQ".
  if (in.size() % 4 == 0) {
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  }
  // One leftover character carries 6 bits, less than a byte, so no valid encoding has a length of
  // 4n+1.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Six bits per character; a byte is emitted whenever 8 are held. e.g. "YQ" (24, 16) makes 12
  // bits: one byte 'a', and 4 leftover bits are dropped. Upper bits of acc overflow away, but only
  // its low bits are read.
  for (char c : in) {
    const int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Quotes text for error messages: quotes and backslashes get a backslash, control bytes and DEL
// become a backslash, x and two hex digits.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A decimal integer with an optional sign, as the port of a test connection or an endpoint.
Result<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::New(fmt::format("parsing {}: invalid syntax", quoted(text)));
  std::uint64_t magnitude = 0;
  // The magnitude is parsed unsigned after the sign is removed; a second sign, as in "+-5", stops
  // from_chars at its first byte, so end mismatches and the syntax error is returned.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size()) return Error::New(fmt::format("parsing {}: invalid syntax", quoted(text)));
  // Negatives may reach 2^63 so that the smallest int64 parses; positives stop at 2^63-1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return Error::New(fmt::format("parsing {}: value out of range", quoted(text)));
  // 0 - magnitude wraps in unsigned arithmetic and converts back modulo 2^64, giving the negative
  // value; for 2^63 that is the smallest int64.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Undecodable base64, bad JSON and a non-object value such as an array each get their own error
// naming the segment.
Result<boost::json::object> decodeJSONSegment(std::string_view segment, std::string_view what) {
  auto bytes = decodeSegment(segment);
  if (!bytes) return Error::New(fmt::format("could not base64-decode the token {}", what));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*bytes, ec);
  if (ec) return Error::New(fmt::format("could not JSON-decode the token {}: {}", what, ec.message()));
  if (!v.is_object()) return Error::New(fmt::format("the token {} is not a JSON object", what));
  return std::move(v.as_object());
}

// Keys match exactly or without regard to case; a later duplicate wins; null leaves a field empty.
Result<JWTConnectionDetails> decodeClaims(const boost::json::object& obj) {
  JWTConnectionDetails d;
  struct TextClaim { std::string_view key; std::string JWTConnectionDetails::*field; };
  const TextClaim texts[] = {{"nam", &JWTConnectionDetails::Name}, {"usr", &JWTConnectionDetails::User},
                             {"end", &JWTConnectionDetails::Endpoint}, {"env", &JWTConnectionDetails::Profile}};
  struct TimeClaim { std::string_view key; std::optional<double> JWTConnectionDetails::*field; };
  const TimeClaim times[] = {{"exp", &JWTConnectionDetails::ExpiresAt}, {"nbf", &JWTConnectionDetails::NotBefore}};
  // Every member is tried against every claim key, so "EXP" and "exp" both set ExpiresAt and the
  // later one in the object wins. A wrong type for a known claim fails the whole token; unknown
  // keys are ignored.
  for (const auto& [key, value] : obj) {
    for (const auto& t : texts) {
      if (!equalFold(key, t.key) || value.is_null()) continue;
      if (!value.is_string()) return Error::New(fmt::format("claim {} is not a string", quoted(t.key)));
      d.*t.field = std::string(value.as_string());
    }
    for (const auto& t : times) {
      if (!equalFold(key, t.key) || value.is_null()) continue;
      if (!value.is_number()) return Error::New(fmt::format("claim {} is not a number", quoted(t.key)));
      d.*t.field = value.to_number<double>();
    }
  }
  return d;
}

double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// RFC 7518 3.2; compared in constant time so the answer's timing tells nothing about the MAC.
bool hmacMatches(const EVP_MD* md, std::string_view key, std::string_view signingInput, std::string_view mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  // An empty key goes in as a pointer to a static byte with length 0, never as data() of an empty
  // view, which may be null.
  static const unsigned char emptyKey = 0;
  const void* keyData = key.empty() ? &emptyKey : static_cast<const void*>(key.data());
  if (!HMAC(md, keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
            signingInput.size(), out, &outLen))
    return false;
  // The length is checked first because CRYPTO_memcmp compares only outLen bytes.
  return mac.size() == outLen && CRYPTO_memcmp(out, mac.data(), outLen) == 0;
}

}  // namespace

// At now == exp the token is already expired, while at now == nbf it is already valid; an absent
// claim is no bound.
Result<void> JWTConnectionDetails::Valid(std::optional<double> nowUnix) const {
  const double now = nowUnix ? *nowUnix : unixNow();
  if (ExpiresAt && now >= *ExpiresAt) return Error::New("token is expired");
  if (NotBefore && now < *NotBefore) return Error::New("token is not valid yet");
  return {};
}

Result<JWTConnectionDetails> ParseConnectionToken(std::string_view raw, const std::string* verifyWith,
                                                  std::optional<double> nowUnix) {
  // Exactly two dots are required: "a.b.c" splits into three segments, "a.b" and "a.b.c.d" fail.
  // Empty segments are not refused here.
  const auto firstDot = raw.find('.');
  const auto secondDot = firstDot == raw.npos ? raw.npos : raw.find('.', firstDot + 1);
  if (secondDot == raw.npos || raw.find('.', secondDot + 1) != raw.npos)
    return Error::New("token contains an invalid number of segments");
  const std::string_view headerSeg = raw.substr(0, firstDot);
  const std::string_view claimsSeg = raw.substr(firstDot + 1, secondDot - firstDot - 1);
  const std::string_view signatureSeg = raw.substr(secondDot + 1);

  // Claims are decoded and type-checked before alg is read, so a malformed claim reports its own
  // error even when the algorithm is unknown.
  auto header = decodeJSONSegment(headerSeg, "header");
  if (!header) return header.error();
  auto claimsObj = decodeJSONSegment(claimsSeg, "claims");
  if (!claimsObj) return claimsObj.error();
  auto claims = decodeClaims(*claimsObj);
  if (!claims) return claims.error();

  const boost::json::value* alg = header->if_contains("alg");
  std::string_view algName = alg && alg->is_string() ? std::string_view(alg->as_string()) : std::string_view();
  // A missing or non-string alg gives an empty name, which is not in the list.
  if (std::find(knownAlgorithms.begin(), knownAlgorithms.end(), algName) == knownAlgorithms.end())
    return Error::New("signing method (alg) is unavailable");
  // Without a key the claims come back unverified, and exp and nbf go unchecked.
  if (!verifyWith) return claims;

  const EVP_MD* md = hmacDigest(algName);
  if (!md) return Error::New("signing method not supported");
  auto mac = decodeSegment(signatureSeg);
  // The MAC covers the header and claims segments as received, up to the second dot.
  if (!mac || !hmacMatches(md, *verifyWith, raw.substr(0, secondDot), *mac))
    return Error::New("signature is invalid");
  if (auto valid = claims->Valid(nowUnix); !valid) return valid.error();
  return claims;
}

// True for anything shaped as a token with a known alg, signed correctly or not.
bool IsValidClusterJWT(std::string_view raw) { return ParseConnectionToken(raw, nullptr).has_value(); }

Result<config::ClusterInfo> ClusterInfoFromJWT(std::string_view secret, std::string_view raw) {
  const std::string key(secret);
  auto claims = ParseConnectionToken(raw, &key);
  if (!claims) return claims.error().Wrap("failed to parse and validate jwt");

  const std::string& end = claims->Endpoint;
  // The host is what comes before the first colon and the port what lies between the first and a
  // second colon. e.g. "db:3307:x" gives db and 3307, "db" gives 3306, ":3307" fails with an empty
  // host and "db:" fails on the port.
  const auto colon = end.find(':');
  const std::string host = end.substr(0, colon);
  if (host.empty()) return Error::New("endpoint must not be empty");
  std::int64_t port = defaultDatabasePort;
  if (colon != std::string::npos) {
    const auto next = end.find(':', colon + 1);
    auto parsed = parseInteger(std::string_view(end).substr(colon + 1, next == std::string::npos ? next : next - colon - 1));
    if (!parsed) return Error::New("failed to parse endpoint as `host:port`, port is not a number");
    port = *parsed;
  }

  config::ClusterInfo info;
  info.ID = std::string(tokenClusterID);
  info.Name = claims->Name.empty() ? host : claims->Name;
  info.Hostname = host;
  info.Port = port;
  // "d" and "s" pick development and staging; any other value, empty included, means PRODUCTION.
  info.Profile = claims->Profile == "d" ? "DEVELOPMENT" : claims->Profile == "s" ? "STAGING" : "PRODUCTION";
  if (auto valid = info.Validate(); !valid) return valid.error().Wrap("invalid cluster info object");
  return info;
}

Result<HostPort> GetHostnamePort(config::IStateManager& state, const QueryParams& params,
                                 const config::ServerConfig& conf) {
  // When a parameter repeats, its first value wins; a missing key reads as empty.
  auto first = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : params)
      if (k == key) return v;
    return {};
  };
  const std::string id = first("id");
  const std::string hostname = first("hostname");
  const std::string portText = first("port");

  // Hostname and port together take precedence over id; either one alone falls through to the id
  // check.
  if (!hostname.empty() && !portText.empty()) {
    if (!conf.AllowClusterMutations)
      return Error::New("test connections are only accepted if allowClusterMutations is true");
    auto port = parseInteger(portText);
    if (!port) return port.error().Wrap("failed to parse port as integer");
    return HostPort{hostname, *port};
  }
  if (!id.empty()) {
    // An id that parses as a token is never looked up among stored clusters, even when its
    // verification then fails.
    if (IsValidClusterJWT(id)) {
      if (conf.JWTSecret.empty())
        return Error::New(
            "jwt connection details can only be passed in if a JWT secret is specified in the lumora server "
            "configuration");
      auto info = ClusterInfoFromJWT(conf.JWTSecret, id);
      if (!info) return info.error().Wrap("failed to get cluster info from jwt");
      return HostPort{info->Hostname, info->Port};
    }
    // Otherwise the id must match a stored cluster exactly; the first match wins.
    for (const auto& c : state.Read())
      if (c.ID == id) return HostPort{c.Hostname, c.Port};
    return Error::New(fmt::format("no cluster with id `{}` found", id));
  }
  return Error::New("invalid params, must specify either connectionID or hostname & port");
}

}  // namespace lumora::server
