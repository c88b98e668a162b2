/*
 * Turns the administrator's version names into record-header numbers and then into a min/max
 * range. Names are parsed one by one, and failures are gathered rather than stopping at the first.
 * The range is taken only from the versions that parsed. ParseTLSVersionRange chains the two steps
 * and refuses the whole list if any name failed.
 */
#include "util/tls_constants/tls_version.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "util/combine_errors.hpp"

namespace lumora::util::tls {

std::string String(TLSVersion v) {
  switch (v) {
    case TLSv10: return "TLSv1";
    case TLSv11: return "TLSv1.1";
    case TLSv12: return "TLSv1.2";
    case TLSv13: return "TLSv1.3";
    default: return "Not specified";
  }
}

Result<TLSVersion> TLSVersionString(std::string_view name) {
  // The error shows the lower-cased name, not the text as given: "TLSv2" reports "tlsv2".
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "tlsv1") return TLSv10;
  if (lower == "tlsv1.1") return TLSv11;
  if (lower == "tlsv1.2") return TLSv12;
  if (lower == "tlsv1.3") return TLSv13;
  return Error::New(fmt::format("TLS version {} is not supported", lower));
}

ParsedTLSVersions ParseTLSVersionStrings(const std::vector<std::string>& names) {
  ParsedTLSVersions out;
  std::vector<std::optional<Error>> errors;
  for (const auto& name : names) {
    auto v = TLSVersionString(name);
    if (v) {
      out.Versions.push_back(*v);
    } else {
      errors.emplace_back(v.error());
    }
  }
  out.Err = Combine(errors);
  return out;
}

TLSVersionRange GetMinAndMaxSupportedVersions(const std::vector<TLSVersion>& versions) {
  auto isSupported = [&](TLSVersion v) { return std::find(versions.begin(), versions.end(), v) != versions.end(); };
  TLSVersionRange r;
  // Walks from highest to lowest. The first listed version sets Max, each later one lowers Min,
  // and the first missing version after that ends the run. {TLSv12, TLSv11, TLSv13} gives
  // TLSv11..TLSv13.
  for (TLSVersion v : {TLSv13, TLSv12, TLSv11, TLSv10}) {
    if (isSupported(v)) {
      if (r.Max == Unspecified) r.Max = v;
      r.Min = v;
    } else if (r.Max != Unspecified) {
      break;
    }
  }
  return r;
}

Result<TLSVersionRange> ParseTLSVersionRange(const std::vector<std::string>& names) {
  auto parsed = ParseTLSVersionStrings(names);
  if (parsed.Err) return parsed.Err->Wrap(std::string(TLSVersionsFormatHint));
  return GetMinAndMaxSupportedVersions(parsed.Versions);
}

}  // namespace lumora::util::tls
