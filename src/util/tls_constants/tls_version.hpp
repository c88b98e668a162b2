// TLS protocol version numbers as in the TLS record header, with their text forms.
#pragma once

#include <cstdint>
#include <string>

namespace lumora::util::tls {

using TLSVersion = std::uint16_t;

inline constexpr TLSVersion Unspecified = 0;
inline constexpr TLSVersion TLSv10 = 0x0301;
inline constexpr TLSVersion TLSv11 = 0x0302;
inline constexpr TLSVersion TLSv12 = 0x0303;
inline constexpr TLSVersion TLSv13 = 0x0304;

// "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"; every other number "Not specified".
std::string String(TLSVersion v);

}  // namespace lumora::util::tls
