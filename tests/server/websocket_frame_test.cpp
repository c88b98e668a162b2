/*
 * Table-driven checks of the WebSocket frame helpers: client header parsing, including partial
 * input and refused frames, XOR unmasking across split buffers, the shortest server length
 * encoding, and which close codes a frame may carry. Each test computes expectations
 * independently: the unmask test masks the data itself, and the header tests list exact bytes and
 * sizes.
 */
#include "server/http/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::server::http {
namespace {

using Bytes = std::vector<unsigned char>;

struct HeaderCase {
  const char* name;
  Bytes bytes;
  FrameParse status;
  int opcode = 0;
  std::uint64_t payload = 0;
  std::size_t headerBytes = 0;
};

// The expected header sizes 6, 8 and 14 are 2 fixed bytes, plus 0, 2 or 8 extended-length bytes,
// plus the 4-byte mask. Cases with status NeedMore or Invalid leave the remaining fields at their
// zero defaults.
TEST(ParseClientFrameHeader, ReadsLengthsAndRefusesWhatAServerMust) {
  const HeaderCase cases[] = {
      {"binary, 7-bit length", {0x82, 0x85, 1, 2, 3, 4}, FrameParse::Complete, OpBinary, 5, 6},
      {"continuation, not final", {0x00, 0x80, 1, 2, 3, 4}, FrameParse::Complete, OpContinuation, 0, 6},
      {"16-bit length", {0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}, FrameParse::Complete, OpBinary, 256, 8},
      {"64-bit length", {0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, FrameParse::Complete, OpBinary,
       std::uint64_t(1) << 32, 14},
      {"ping with 125 bytes", {0x89, 0xfd, 1, 2, 3, 4}, FrameParse::Complete, OpPing, 125, 6},
      {"one byte", {0x82}, FrameParse::NeedMore},
      {"16-bit length cut", {0x82, 0xfe, 0x01}, FrameParse::NeedMore},
      {"64-bit length cut", {0x82, 0xff, 0, 0, 0, 0, 0}, FrameParse::NeedMore},
      {"mask key cut", {0x82, 0x85, 1, 2, 3}, FrameParse::NeedMore},
      {"reserved bit", {0xc2, 0x80, 1, 2, 3, 4}, FrameParse::Invalid},
      {"unknown opcode", {0x83, 0x80, 1, 2, 3, 4}, FrameParse::Invalid},
      {"unmasked", {0x82, 0x05}, FrameParse::Invalid},
      {"fragmented ping", {0x09, 0x80, 1, 2, 3, 4}, FrameParse::Invalid},
      {"close of 126 bytes", {0x88, 0xfe, 0, 126}, FrameParse::Invalid},
      {"length with top bit", {0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, FrameParse::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseClientFrameHeader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.Status, c.status);
    // A refused frame must always carry a non-empty reason.
    if (c.status == FrameParse::Invalid) EXPECT_FALSE(r.Problem.empty());
    if (c.status != FrameParse::Complete) continue;
    EXPECT_EQ(r.Header.Opcode, c.opcode);
    EXPECT_EQ(r.Header.PayloadBytes, c.payload);
    EXPECT_EQ(r.Header.HeaderBytes, c.headerBytes);
    // Every Complete case ends its mask with the byte 4, so this checks that the mask was read
    // from the right offset after the length field.
    EXPECT_EQ(r.Header.Mask[3], 4);
    // Every shorter prefix of a whole header asks for more.
    for (std::size_t n = 0; n < c.headerBytes; ++n)
      EXPECT_EQ(ParseClientFrameHeader(c.bytes.data(), n).Status, FrameParse::NeedMore) << n;
  }
}

// The last argument is the stream offset of the piece, which picks the first key byte. With split
// 5, the second call must begin with key[1], since 5 % 4 is 1.
TEST(Unmask, MatchesTheBytewiseRuleInPiecesOfAnySize) {
  const unsigned char key[4] = {0x12, 0x9a, 0xe1, 0x07};
  Bytes plain(300);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
  Bytes masked = plain;
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 4];
  // Split at every point of the first 40 bytes: the second piece starts at that offset.
  for (std::size_t split = 0; split <= 40; ++split) {
    Bytes data = masked;
    Unmask(data.data(), split, key, 0);
    Unmask(data.data() + split, data.size() - split, key, split);
    ASSERT_EQ(data, plain) << split;
  }
}

// The cases sit on each side of the form boundaries, 125/126 and 65535/65536, giving 2, 4 and 10
// bytes. out[10] fits the longest form, because server frames carry no mask.
TEST(WriteServerFrameHeader, UsesTheShortestLengthForm) {
  struct Case {
    std::uint64_t length;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    unsigned char out[10];
    const std::size_t n = WriteServerFrameHeader(out, OpBinary, c.length);
    EXPECT_EQ(Bytes(out, out + n), c.want) << c.length;
  }
}

TEST(IsValidCloseCode, AcceptsOnlyCodesAFrameMayCarry) {
  // Both lists test the edges of the valid ranges, such as 999/1000, 1014/1015, 2999/3000 and
  // 4999/5000, plus codes inside the range that must not appear on the wire, such as 1004 to 1006.
  for (int code : {1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999}) EXPECT_TRUE(IsValidCloseCode(code)) << code;
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) EXPECT_FALSE(IsValidCloseCode(code)) << code;
}

}  // namespace
}  // namespace lumora::server::http
