// zlib wrappers: windowBits 31 selects the gzip wrapper, -15 raw DEFLATE.
#include "server/compression.hpp"

#include <algorithm>

#include <zlib.h>

namespace lumora::server {

namespace {

// Compresses the whole input in one deflate call with Z_FINISH, into a buffer sized from
// deflateBound plus 32 bytes of slack.
std::string deflateWith(std::string_view data, int level, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Z_OK after Z_FINISH means the output space ran out. The buffer doubles and the bytes already
  // written stay at the front.
  while (rc == Z_OK) {  // bound was too small: grow and go on
    std::size_t used = out.size() - zs.avail_out;
    out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&zs, Z_FINISH);
  }
  // Trims the buffer to the bytes actually produced.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

std::optional<std::string> inflateGzip(std::string_view gz, std::size_t limit) {
  // Inputs shorter than 18 bytes, or without the gzip identification bytes, are refused before
  // zlib is set up.
  if (gz.size() < 18 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b)
    return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  // Example with limit 512: want is min(65536, 512) = 512, and once 512 bytes are out the loop
  // stops even if the stream goes on.
  while (rc == Z_OK && out.size() < limit) {
    // Inflate no more than asked for: sniffing a type needs 512 bytes, not the whole file.
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = static_cast<uInt>(want);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, want - zs.avail_out);
    // With the input used up, no progress is possible and the stream is truncated; rc then fails
    // the end check below.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Reaching the limit returns the prefix whatever rc holds. GunzipBytes passes npos, so it only
  // succeeds on a finished stream.
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string GzipBytes(std::string_view data, int level) { return deflateWith(data, level, 31); }
std::string DeflateRawBytes(std::string_view data, int level) { return deflateWith(data, level, -15); }

std::optional<std::string> GunzipBytes(std::string_view gz) { return inflateGzip(gz, std::string::npos); }

std::optional<std::string> GunzipPrefix(std::string_view gz, std::size_t limit) { return inflateGzip(gz, limit); }

}  // namespace lumora::server
