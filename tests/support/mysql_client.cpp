// The test MySQL client: protocol 10 greeting, handshake response 41, auth switch, COM_QUERY with
// text result sets (column count, definitions, EOF, rows, EOF).
#include "support/mysql_client.hpp"

#include <openssl/sha.h>

#include <stdexcept>
#include <tuple>

namespace lumora::testing {
namespace {

// Writes little-endian, lowest byte first: v 0x010203 with 3 bytes appends 03 02 01.
void appendInt(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t lenenc(const std::string& s, std::size_t& at) {
  const auto first = static_cast<unsigned char>(s[at++]);
  // A first byte below 0xfb is the value itself. 0xfc and 0xfd mean 2 and 3 little-endian bytes
  // follow, and any other prefix reads 8. For example, fc 2c 01 gives 300, and at ends just past
  // it.
  int bytes = first < 0xfb ? 0 : first == 0xfc ? 2 : first == 0xfd ? 3 : 8;
  if (bytes == 0) return first;
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(s[at++])) << (8 * i);
  return v;
}

void check(const std::string& packet) {
  if (packet.empty()) throw std::runtime_error("empty packet");
  // substr(3) skips the error marker and the two-byte error code, keeping the rest as the message.
  if (static_cast<unsigned char>(packet[0]) == 0xFF) throw std::runtime_error("server error: " + packet.substr(3));
}

// SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))).
std::string nativePassword(const std::string& password, const std::string& scramble) {
  // An empty password gives an empty token, sent with length byte 0.
  if (password.empty()) return "";
  unsigned char h1[SHA_DIGEST_LENGTH], h2[SHA_DIGEST_LENGTH], h3[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), h1);
  SHA1(h1, sizeof h1, h2);
  // Only the first 20 scramble bytes take part, even if more were given.
  std::string salted = scramble.substr(0, 20) + std::string(reinterpret_cast<char*>(h2), sizeof h2);
  SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), h3);
  std::string out(SHA_DIGEST_LENGTH, '\0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) out[i] = static_cast<char>(h1[i] ^ h3[i]);
  return out;
}

}  // namespace

void MySQLClient::Login(const std::string& user, const std::string& password, const std::string& database) {
  auto [seq, greeting] = readPacket();
  if (greeting.empty() || greeting[0] != 10) throw std::runtime_error("not a protocol 10 greeting");
  // The 20-byte scramble comes in two parts, 8 bytes here and 12 further on, which are joined
  // before hashing.
  std::size_t at = greeting.find('\0', 1) + 1;  // after the server version
  at += 4;                                      // connection id
  std::string scramble = greeting.substr(at, 8);
  at += 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10;         // filler, capabilities, charset, status, caps, length, reserved
  scramble += greeting.substr(at, 12);
  // 13 skips the 12 scramble bytes plus their terminating NUL. The plugin name starts there.
  at += 13;
  const std::string plugin = greeting.substr(at, greeting.find('\0', at) - at);
  if (plugin != "mysql_native_password") throw std::runtime_error("unexpected auth plugin " + plugin);

  constexpr std::uint32_t caps = 0x1 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000;
  std::string resp;
  appendInt(resp, caps, 4);
  // The maximum packet size field follows the four capability bytes.
  appendInt(resp, 1 << 24, 4);
  resp.push_back(33);  // utf8_general_ci
  // 23 reserved zero bytes complete the fixed part of the response.
  resp.append(23, '\0');
  resp += user + '\0';
  const std::string token = nativePassword(password, scramble);
  // The token goes out with a one-byte length, 0 or 20.
  resp.push_back(static_cast<char>(token.size()));
  resp += token;
  resp += database + '\0';
  resp += "mysql_native_password";
  resp.push_back('\0');
  // Sequence numbers continue from the server's: after a greeting with 0, the response carries 1.
  writePacket(static_cast<std::uint8_t>(seq + 1), resp);
  auto [seq2, answer] = readPacket();
  // The switch packet holds a NUL-terminated plugin name followed by a fresh scramble. The token
  // is recomputed with it, and the sequence number continues from the switch packet's.
  if (!answer.empty() && static_cast<unsigned char>(answer[0]) == 0xFE) {  // auth switch
    const std::size_t nul = answer.find('\0', 1);
    const std::string newScramble = answer.substr(nul + 1, 20);
    writePacket(static_cast<std::uint8_t>(seq2 + 1), nativePassword(password, newScramble));
    std::tie(seq2, answer) = readPacket();
  }
  check(answer);
}

std::vector<std::vector<std::string>> MySQLClient::Query(const std::string& sql) {
  // Each command starts a new sequence at 0.
  writePacket(0, "\x03" + sql);
  auto [seq, first] = readPacket();
  check(first);
  std::vector<std::vector<std::string>> rows;
  // A first byte 0 is an OK packet, meaning the statement returned no rows.
  if (first[0] == 0) return rows;
  std::size_t at = 0;
  const auto columns = lenenc(first, at);
  // Column definitions are read only to get past them.
  for (std::uint64_t i = 0; i < columns; ++i) readPacket();
  readPacket();  // EOF after the column definitions
  for (;;) {
    auto [s, row] = readPacket();
    check(row);
    // 0xFE in a packet shorter than 9 bytes ends the rows. A longer packet starting with 0xFE is a
    // row whose first cell has an 8-byte length.
    if (static_cast<unsigned char>(row[0]) == 0xFE && row.size() < 9) break;
    std::vector<std::string> cells;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < columns; ++i) {
      const auto n = lenenc(row, pos);
      cells.push_back(row.substr(pos, n));
      pos += n;
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The byte stream does not keep packet boundaries, so chunks are collected until n bytes are
// buffered. Any surplus stays in pending_ for the next call.
std::string MySQLClient::readBytes(std::size_t n) {
  while (pending_.size() < n) pending_ += read_();
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::pair<std::uint8_t, std::string> MySQLClient::readPacket() {
  const std::string head = readBytes(4);
  // The header is a 3-byte little-endian body length followed by the sequence number.
  const std::size_t len = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8 |
                          static_cast<unsigned char>(head[2]) << 16;
  const auto seq = static_cast<std::uint8_t>(head[3]);
  return {seq, readBytes(len)};
}

void MySQLClient::writePacket(std::uint8_t seq, const std::string& body) {
  std::string packet;
  appendInt(packet, body.size(), 3);
  packet.push_back(static_cast<char>(seq));
  packet += body;
  write_(packet);
}

}  // namespace lumora::testing
