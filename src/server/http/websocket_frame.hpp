// RFC 6455 framing as the server sees it: client frame headers in, unmasking, server frame headers
// out. No I/O here, so every rule can be checked on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumora::server::http {

inline constexpr int OpContinuation = 0;
inline constexpr int OpText = 1;
inline constexpr int OpBinary = 2;
inline constexpr int OpClose = 8;
inline constexpr int OpPing = 9;
inline constexpr int OpPong = 10;

// The longest header: 2 bytes, an 8-byte length and a 4-byte mask key.
inline constexpr std::size_t MaxFrameHeaderBytes = 14;
inline constexpr std::size_t MaxControlPayloadBytes = 125;

struct ClientFrameHeader {
  bool Fin = false;
  int Opcode = 0;
  std::uint64_t PayloadBytes = 0;
  unsigned char Mask[4] = {};
  std::size_t HeaderBytes = 0;  // where the payload starts
};

enum class FrameParse { Complete, NeedMore, Invalid };

struct FrameParseResult {
  FrameParse Status = FrameParse::NeedMore;
  ClientFrameHeader Header;
  std::string_view Problem;  // for Invalid: what the client got wrong
};

// Reads one client frame header from the start of bytes. Invalid covers what a server must refuse:
// reserved bits (no extension is negotiated), unknown opcodes, an unmasked frame, a control frame
// that is fragmented or longer than 125 bytes, a length with its top bit set.
FrameParseResult ParseClientFrameHeader(const unsigned char* bytes, std::size_t size);

// XORs n bytes with the mask key, starting at byte offset of the frame's payload (the key turns
// every 4 bytes), eight bytes at a time.
void Unmask(unsigned char* data, std::size_t n, const unsigned char key[4], std::uint64_t offset);

// Writes a final, unmasked server frame header for a payload of that size into out (at least
// 10 bytes); gives its length.
std::size_t WriteServerFrameHeader(unsigned char* out, int opcode, std::uint64_t payloadBytes);

// RFC 6455 7.4: the codes a close frame may carry.
bool IsValidCloseCode(int code);

}  // namespace lumora::server::http
