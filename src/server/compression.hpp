// gzip (RFC 1952) and raw DEFLATE (RFC 1951) over whole buffers, with zlib.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::server {

inline constexpr int defaultCompressionLevel = 6;

std::string GzipBytes(std::string_view data, int level = defaultCompressionLevel);
std::string DeflateRawBytes(std::string_view data, int level = defaultCompressionLevel);
// Inflates a whole gzip stream; nothing when the bytes are not a valid one.
std::optional<std::string> GunzipBytes(std::string_view gz);
// Inflates at most limit bytes from the front of a gzip stream (for content sniffing).
std::optional<std::string> GunzipPrefix(std::string_view gz, std::size_t limit);

}  // namespace lumora::server
