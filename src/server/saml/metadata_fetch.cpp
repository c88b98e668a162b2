/*
 * Fetches a URL into memory with libcurl's easy interface. Curl hands body data to collect, which
 * appends it to a Sink until the size limit would be passed. Global curl setup runs once per
 * process before any handle is created. The handle is freed on every return path.
 */
#include "server/saml/metadata_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace lumora::server::saml {
namespace {

struct Sink {
  std::string body;
  std::size_t maxBytes;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Curl passes data here after content decoding, so the limit applies to the decoded body.
  if (sink->body.size() + n > sink->maxBytes) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> FetchMetadata(const std::string& url, const FetchLimits& limits) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error::New("could not start an HTTP client");
  CURL* c = curl.get();
  Sink sink{.body = {}, .maxBytes = limits.maxBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM for DNS timeouts
  // An empty string lets curl offer every encoding it supports and decode the response.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvanthedb-lumora");

  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because the refusal in collect shows up only as a write error.
  if (sink.tooLarge) return Error::New(fmt::format("the metadata is larger than {} bytes", limits.maxBytes));
  if (rc != CURLE_OK) {
    // Uses curl's detailed message from the error buffer when it was filled, and otherwise the
    // generic text for the code.
    return Error::New(fmt::format("GET {}: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return Error::New(fmt::format("GET {}: status {}", url, status));
  return std::move(sink.body);
}

}  // namespace lumora::server::saml
