/*
 * Decodes client and encodes server RFC 6455 frame headers on plain byte arrays. A reader calls
 * ParseClientFrameHeader until it reports Complete, then hands the next PayloadBytes, with Mask
 * and a running offset, to Unmask, which may be called piece by piece. WriteServerFrameHeader
 * prefixes outgoing data, and IsValidCloseCode checks the code carried by a close frame.
 */
#include "server/http/websocket_frame.hpp"

#include <cstring>

namespace lumora::server::http {

FrameParseResult ParseClientFrameHeader(const unsigned char* b, std::size_t size) {
  FrameParseResult r;
  // Too few bytes leave Status at its default NeedMore; each later early return does the same when
  // the extended length or the mask key has not fully arrived.
  if (size < 2) return r;
  auto invalid = [&r](std::string_view why) {
    r.Status = FrameParse::Invalid;
    r.Problem = why;
    return r;
  };
  auto& h = r.Header;
  h.Fin = (b[0] & 0x80) != 0;
  h.Opcode = b[0] & 0x0f;
  if ((b[0] & 0x70) != 0) return invalid("reserved bits set");
  const bool control = h.Opcode >= OpClose;
  if (h.Opcode != OpContinuation && h.Opcode != OpText && h.Opcode != OpBinary && h.Opcode != OpClose &&
      h.Opcode != OpPing && h.Opcode != OpPong)
    return invalid("unknown opcode");
  if ((b[1] & 0x80) == 0) return invalid("unmasked frame from a client");
  const unsigned len7 = b[1] & 0x7f;
  // A len7 of 126 or 127 is above 125, so a control frame that uses an extended length is refused
  // here.
  if (control && (!h.Fin || len7 > MaxControlPayloadBytes)) return invalid("bad control frame");

  std::size_t at = 2;
  if (len7 == 126) {
    if (size < at + 2) return r;
    h.PayloadBytes = (std::uint64_t(b[2]) << 8) | b[3];
    at += 2;
  } else if (len7 == 127) {
    if (size < at + 8) return r;
    for (int i = 0; i < 8; ++i) h.PayloadBytes = (h.PayloadBytes << 8) | b[at + i];
    if (h.PayloadBytes >> 63) return invalid("payload length out of range");
    at += 8;
  } else {
    h.PayloadBytes = len7;
  }
  if (size < at + 4) return r;
  std::memcpy(h.Mask, b + at, 4);
  h.HeaderBytes = at + 4;
  r.Status = FrameParse::Complete;
  return r;
}

void Unmask(unsigned char* data, std::size_t n, const unsigned char key[4], std::uint64_t offset) {
  unsigned char k[8];
  // The key rotated to start at offset: for offset 6, k begins key[2], key[3], key[0]. Eight bytes
  // are two full turns of the key, so one 64-bit XOR covers them.
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  std::uint64_t wide;
  std::memcpy(&wide, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] ^= k[i & 7];
}

std::size_t WriteServerFrameHeader(unsigned char* out, int opcode, std::uint64_t payloadBytes) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  if (payloadBytes < 126) {
    out[1] = static_cast<unsigned char>(payloadBytes);
    return 2;
  }
  // e.g. a 300-byte payload gives the bytes 0x7e, 0x01, 0x2c.
  if (payloadBytes <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(payloadBytes >> 8);
    out[3] = static_cast<unsigned char>(payloadBytes);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(payloadBytes >> (56 - 8 * i));
  return 10;
}

bool IsValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace lumora::server::http
