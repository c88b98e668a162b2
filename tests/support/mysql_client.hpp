// MySQLClient: just enough of the MySQL client/server protocol for tests to log in
// (mysql_native_password) and run text queries, over any byte stream the test supplies: a
// WebSocket through the proxy, say, whose messages do not keep packet boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

class MySQLClient {
 public:
  using ReadFn = std::function<std::string()>;               // the next bytes that came; throws on failure
  using WriteFn = std::function<void(const std::string&)>;   // sends bytes; throws on failure

  MySQLClient(ReadFn read, WriteFn write) : read_(std::move(read)), write_(std::move(write)) {}

  // Handshake and authentication; throws std::runtime_error with the server's message on refusal.
  void Login(const std::string& user, const std::string& password, const std::string& database);
  // Runs one statement: the rows of a result set as text cells, none for a statement without one.
  std::vector<std::vector<std::string>> Query(const std::string& sql);

 private:
  std::string readBytes(std::size_t n);
  std::pair<std::uint8_t, std::string> readPacket();
  void writePacket(std::uint8_t seq, const std::string& body);

  ReadFn read_;
  WriteFn write_;
  std::string pending_;
};

}  // namespace lumora::testing
