// TLS protocol version numbers as in the TLS record header, their text forms, and the parsing of
// the version names an administrator writes in the configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace lumora::util::tls {

using TLSVersion = std::uint16_t;

inline constexpr TLSVersion Unspecified = 0;
inline constexpr TLSVersion TLSv10 = 0x0301;
inline constexpr TLSVersion TLSv11 = 0x0302;
inline constexpr TLSVersion TLSv12 = 0x0303;
inline constexpr TLSVersion TLSv13 = 0x0304;

// "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"; every other number "Not specified".
std::string String(TLSVersion v);

// "tlsv1", "tlsv1.1", "tlsv1.2" or "tlsv1.3" in any letter case; otherwise the error
// "TLS version <lower-cased name> is not supported".
Result<TLSVersion> TLSVersionString(std::string_view name);

struct ParsedTLSVersions {
  std::vector<TLSVersion> Versions;  // the names that parsed, in the given order
  std::optional<Error> Err;          // every failure, combined (one line each); none when all parsed
};
ParsedTLSVersions ParseTLSVersionStrings(const std::vector<std::string>& names);

struct TLSVersionRange {
  TLSVersion Min = Unspecified;
  TLSVersion Max = Unspecified;
};

// The unbroken run of listed versions that begins at the highest listed one: a version below a gap
// is dropped ({TLSv10, TLSv13} gives TLSv13..TLSv13). An empty list gives Unspecified for both.
TLSVersionRange GetMinAndMaxSupportedVersions(const std::vector<TLSVersion>& versions);

// What the configuration's TLSVersions list makes of the version range: the parse errors wrapped
// with TLSVersionsFormatHint, or the range.
inline constexpr std::string_view TLSVersionsFormatHint =
    "Errors parsing TLS versions. Example of a valid format: [\"TLSv1.1\", \"TLSv1.2\"]";
Result<TLSVersionRange> ParseTLSVersionRange(const std::vector<std::string>& names);

}  // namespace lumora::util::tls
