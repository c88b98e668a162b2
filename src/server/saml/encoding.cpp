/*
 * Implements the byte encodings with no shared state. One base64 routine serves both alphabets,
 * while decoding accepts only the standard one. DEFLATE and INFLATE run raw streams through zlib.
 * Every failure comes back as an Error value, and InflateRaw also fails once its output passes
 * maxBytes.
 */
#include "server/saml/encoding.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

namespace lumora::server::saml {
namespace {

constexpr char stdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // The padded length: four characters for each started group of three input bytes.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One or two leftover bytes give two or three characters. Example: "M" (0x4D) gives indices 19
  // and 16, which is "TQ", plus "==" when padded.
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error zlibError(const char* what, int code) { return Error::New(std::string(what) + ": zlib error " + std::to_string(code)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) { return base64(bytes, stdAlphabet, true); }
std::string Base64URLEncode(std::string_view bytes) { return base64(bytes, urlAlphabet, false); }

Result<std::string> Base64Decode(std::string_view text) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(stdAlphabet[i])] = i;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return Error::New("illegal base64 data");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each complete byte is emitted from the top eight bits collected. Fewer than eight leftover
    // bits are the padding bits of the last character.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six or more leftover bits mean the last character carried no complete byte.
  if (bits >= 6) return Error::New("illegal base64 data");  // a lone trailing character
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> DeflateRaw(std::string_view bytes) {
  z_stream z{};
  // windowBits -15: raw DEFLATE without the zlib header and checksum.
  if (int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return zlibError("deflate init", rc);
  // The buffer is sized by deflateBound, so a single deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd frees the stream state.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return zlibError("deflate", rc);
  return out;
}

Result<std::string> InflateRaw(std::string_view bytes, std::size_t maxBytes) {
  z_stream z{};
  if (int rc = inflateInit2(&z, -15); rc != Z_OK) return zlibError("inflate init", rc);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return zlibError("inflate", rc);
    }
    // Each pass fills at most the 16 KiB buffer and appends it. The size check follows every
    // append, so output grows at most one chunk past maxBytes.
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > maxBytes) {
      inflateEnd(&z);
      return Error::New("inflated data is too large");
    }
    // The stream has not ended, all input is used up and the buffer was not filled, which means
    // the data stops mid-stream.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return Error::New("inflate: unexpected end of data");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, line feed and carriage return are written as character references, so an XML parser's
      // attribute-value normalisation does not turn them into spaces.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lumora::server::saml
