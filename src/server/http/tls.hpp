// Applying the TLS settings of the configuration to an OpenSSL server context.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/server.hpp"
#include "util/error.hpp"

namespace lumora::server::http {

struct TLSSetup {
  config::TLSConfig tls;
  std::string certFile, keyFile;
  bool enableHTTP2 = false;
  std::vector<std::uint16_t> configuredSuites;  // as the administrator listed them; may be empty
};

// Version range, TLS 1.0-1.2 suites in our order of preference, TLS 1.3 suites, groups, ALPN ("h2"
// then "http/1.1", only with HTTP/2), certificate chain and key.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(const TLSSetup& setup);

// The OpenSSL names of the given IANA code points, in our order of preference, ":"-joined.
std::string CipherListFor(const std::vector<std::uint16_t>& suites);

}  // namespace lumora::server::http
