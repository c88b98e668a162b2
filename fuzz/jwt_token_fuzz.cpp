// libFuzzer entry for the connection-token parser: any input must give a token or an error,
// never a crash, a hang or a read out of bounds, with and without signature checking.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/jwt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string secret = "fuzz-secret";
  (void)lumora::server::IsValidClusterJWT(raw);
  (void)lumora::server::ParseConnectionToken(raw, &secret, 1.7e9);
  (void)lumora::server::ClusterInfoFromJWT(secret, raw);
  return 0;
}
