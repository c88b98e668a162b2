// One GET of an identity provider's metadata document, with bounded time and size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace lumora::server::saml {

struct FetchLimits {
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds totalTimeout{30};
  std::size_t maxBytes = 1 << 20;
};

// Blocks for up to totalTimeout: call it off the network threads. Only http and https URLs are
// fetched (redirects too); HTTPS certificates and host names are verified against the system's
// trust store. A status of 400 or above is a failure.
Result<std::string> FetchMetadata(const std::string& url, const FetchLimits& limits = {});

}  // namespace lumora::server::saml
