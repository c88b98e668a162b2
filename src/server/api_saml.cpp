/*
 * Implements the two SAML routes and the table that links them. startSignOn checks the query and
 * the cluster record, then builds a service provider on a separate thread pool, which covers key
 * generation and the IdP metadata fetch. It then starts the flow and stores the login under its
 * relay state. finishSignOn reads the POSTed form, takes that entry out of the table by
 * RelayState, and renders the index page with the assertion, user and cluster id. Each handler
 * holds its SAMLDeps through a shared_ptr that is copied into every request's coroutine frame.
 */
#include "server/api_saml.hpp"

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <thread>

#include "config/server.hpp"
#include "config/state_manager.hpp"
#include "io/logger.hpp"
#include "server/http/message.hpp"
#include "server/index.hpp"
#include "server/mime.hpp"
#include "server/reply.hpp"
#include "server/saml/rsa_key.hpp"
#include "server/saml/service_provider.hpp"

namespace lumora::server {
namespace asio = boost::asio;

namespace {

// A form body above 1 MiB gets a parse error, which finishSignOn answers with 500.
constexpr std::size_t maxFormBytes = 1 << 20;

// Key generation and the metadata fetch block for seconds; they run here, never on the threads
// that serve connections. Never destroyed: a fetch may still run when the process exits.
asio::thread_pool& blockingPool() {
  // The pool has one thread per hardware thread, but at least 2, even when hardware_concurrency
  // reports 0.
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

// Runs job on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result. job lives in the caller's frame, which stays until this returns. (No temporaries with
// destructors inside the co_await expression: GCC 12 may destroy those twice.)
template <class R>
asio::awaitable<R> offNetworkThreads(const std::function<R()>& job) {
  // Only a pointer to the job is captured, so the posted lambdas copy no std::function; the job
  // itself runs on a pool thread.
  const std::function<R()>* fn = &job;
  std::optional<R> out = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(
      [fn](auto handler) {
        asio::post(blockingPool(), [fn, handler = std::move(handler)]() mutable {
          std::optional<R> result((*fn)());
          // The handler is invoked through its associated executor rather than directly here,
          // which keeps the rest of the coroutine off the blocking pool.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
  // This optional is always engaged, because the pool side wraps every result in an engaged
  // optional.
  co_return std::move(*out);
}

struct FormParse {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string> error;
};

// Decodes one component of an application/x-www-form-urlencoded body; a bad escape is an error.
std::optional<std::string> formUnescape(std::string_view s, std::string& error) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two hex digits after '%'. For "%4" at the end, i + 2 equals the size, so
      // it fails; "%41" gives 4*16 + 1 = 65.
      if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) {
        // The quoted snippet is at most three characters, and fewer at the end of the input.
        error = fmt::format("invalid URL escape \"{}\"", s.substr(i, std::min<std::size_t>(3, s.size() - i)));
        return std::nullopt;
      }
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The fields of a URL-encoded form body, in order. Bodies of other content types hold no fields.
FormParse parseForm(const Request& req) {
  FormParse form;
  std::string type = req.Headers.Value("Content-Type");
  // Parameters after ';', such as a charset, are cut off, then the surrounding blanks; the
  // comparison ignores case.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  // Any other content type yields no fields and no error, so RelayState is then looked up as "".
  if (!EqualFold(type, "application/x-www-form-urlencoded")) return form;
  if (req.Body.size() > maxFormBytes) {
    form.error = "http: POST too large";
    return form;
  }
  std::string_view rest = req.Body;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ';' anywhere in a pair fails the whole form instead of being taken as a separator.
    if (pair.find(';') != std::string_view::npos) {
      form.error = "invalid semicolon separator in query";
      return form;
    }
    // Empty pieces, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string error;
    auto key = formUnescape(pair.substr(0, eq), error);
    // A pair without '=' becomes a key with an empty value; key and value share the one error
    // string.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : formUnescape(pair.substr(eq + 1), error);
    if (!key || !value) {
      form.error = error;
      return form;
    }
    form.values.emplace_back(std::move(*key), std::move(*value));
  }
  return form;
}

// The first matching key wins; an absent key and an empty value both give "".
std::string firstValue(const FormParse& form, std::string_view key) {
  for (const auto& [k, v] : form.values)
    if (k == key) return v;
  return "";
}

Result<saml::ServiceProvider> buildServiceProvider(std::string rootURL, std::string idpMetadataURL, int keyBits,
                                                   saml::FetchLimits limits, bool& keyFailed) {
  auto key = saml::GenerateRSAKey(keyBits);
  if (!key) {
    // This flag tells the caller the key step failed, since both kinds of failure come back as a
    // plain Error.
    keyFailed = true;
    return key.error();
  }
  return saml::NewServiceProvider(std::move(rootURL), std::move(*key), idpMetadataURL, limits);
}

asio::awaitable<Response> startSignOn(Request& req, std::shared_ptr<const SAMLDeps> shared) {
  const SAMLDeps& deps = *shared;
  const std::string clusterID = req.QueryValue("clusterId").value_or("");
  if (clusterID.empty()) co_return TextError(400, "URL parameter clusterId is missing");
  const std::string user = req.QueryValue("user").value_or("");
  if (user.empty()) co_return TextError(400, "URL parameter user is missing");

  auto cluster = deps.state.GetClusterInfo(clusterID);
  if (!cluster) co_return TextError(500, "An error occurred when finding the cluster info: " + cluster.error().Message());

  // Cheap checks first: a malformed address should not cost a key.
  if (auto root = boost::urls::parse_uri_reference(cluster->SAMLAssertionAudience); !root)
    co_return TextError(400, "An error occurred when creating the SAML Root URL: " + root.error().message());
  if (auto md = boost::urls::parse_uri_reference(cluster->SAMLIdpMetadaURL); !md)
    co_return TextError(400, "An error occurred when creating the SAML IdP Metadata URL: " + md.error().message());

  bool keyFailed = false;
  // The lambda captures locals by reference. They live in the coroutine frame, which stays
  // suspended until the job finishes.
  const std::function<Result<saml::ServiceProvider>()> build = [&cluster, &deps, &keyFailed] {
    return buildServiceProvider(cluster->SAMLAssertionAudience, cluster->SAMLIdpMetadaURL, deps.keyBits, deps.fetch,
                                keyFailed);
  };
  auto sp = co_await offNetworkThreads(build);
  // keyFailed separates a key failure, which is logged and answered with 500, from a metadata
  // failure, which gets 502 and no log line.
  if (!sp && keyFailed) {
    deps.log.Logf("Failed to generate the SAML key: {}", sp.error().Detailed());
    co_return TextError(500, "An error occurred when generating the SAML key: " + sp.error().Message());
  }
  if (!sp) co_return TextError(502, "An error occurred when fetching the SAML IdP metadata: " + sp.error().Message());

  // The response comes back to this server, under its own base URL.
  const bool https = deps.conf.HTTPSEnabled();
  const std::string acsPath = deps.apiRoot + "/saml-assert";
  // The assertion consumer URL takes the request's Host header and the scheme from the server's
  // HTTPS setting; parsing it only checks that the result is a valid reference.
  const std::string acsText = fmt::format("{}://{}{}", https ? "https" : "http", req.Host, acsPath);
  auto acs = boost::urls::parse_uri_reference(acsText);
  if (!acs) co_return TextError(500, "An error occurred when creating the saml-assert URL: " + acs.error().message());
  sp->ACSURL = acsText;

  auto start = saml::StartFlow(*sp, {.RequestURI = req.Target, .CookiePath = acsPath, .SecureCookie = https});
  if (!start) co_return TextError(500, start.error().Message());

  // Stored under the relay state we made, whichever binding carries it to the identity provider.
  deps.pending.Put(start->RelayState, samlLogin{clusterID, user, std::make_shared<const saml::ServiceProvider>(std::move(*sp))});

  Response res;
  res.Status = start->Status;
  res.Headers.Add("Set-Cookie", start->SetCookie);
  // A 302 sends the browser on through Location; any other status carries the body with its
  // content type and CSP instead. The cookie is set in both cases.
  if (start->Status == 302) {
    res.Headers.Set("Location", start->Location);
  } else {
    res.Headers.Set("Content-Type", start->ContentType);
    res.Headers.Set("Content-Security-Policy", start->ContentSecurityPolicy);
    res.Body = std::move(start->Body);
  }
  co_return res;
}

asio::awaitable<Response> finishSignOn(Request& req, std::shared_ptr<const SAMLDeps> shared) {
  const SAMLDeps& deps = *shared;
  const FormParse form = parseForm(req);
  if (form.error) co_return TextError(500, "An error occurred while parsing the HTTP request form: " + *form.error);
  const std::string relayState = firstValue(form, "RelayState");
  // Take removes the entry, so a second post with the same RelayState, or one after the time
  // limit, gets 400.
  auto login = deps.pending.Take(relayState);
  if (!login) co_return TextError(400, "Could not find request with relay state: " + relayState);

  const std::map<std::string, std::string> params{
      {"SAML_LOGIN_ASSERTION", firstValue(form, "SAMLResponse")},
      {"SAML_LOGIN_USER", login->user},
      {"SAML_LOGIN_CLUSTER_ID", login->clusterID},
  };
  auto page = RenderIndex(deps.conf, params, deps.box);
  if (!page) {
    deps.log.Logf("Failed to render the sign-on page: {}", page.error().Detailed());
    co_return TextError(500, "500 internal server error");
  }
  Response res;
  // An empty rendered page gets no Content-Type.
  if (!page->empty()) res.Headers.Set("Content-Type", DetectContentType(*page));
  res.Body = std::move(*page);
  co_return res;
}

}  // namespace

void SAMLRequests::Put(const std::string& relayState, samlLogin login, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Apart from Take's own removal, this sweep on every Put and Take is the only cleanup of the
  // table.
  dropExpired(now);
  // A repeated relay state overwrites the older entry and restarts its time.
  entries_.insert_or_assign(relayState, Entry{std::move(login), now});
}

std::optional<samlLogin> SAMLRequests::Take(const std::string& relayState, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Sweeping first means an expired entry is never returned. With the 10-minute default, an entry
  // put at t is already gone for a Take at t+10min, because the test is >=.
  dropExpired(now);
  auto it = entries_.find(relayState);
  if (it == entries_.end()) return std::nullopt;
  samlLogin login = std::move(it->second.login);
  entries_.erase(it);
  return login;
}

// Size does not sweep, so the count may include expired entries.
std::size_t SAMLRequests::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void SAMLRequests::dropExpired(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.started >= ttl_; });
}

SAMLRequests& samlRequests() {
  // A function-local static is built on first use with thread-safe initialisation, and every
  // handler built with the defaults shares it.
  static SAMLRequests table;
  return table;
}

Handler samlLoginHandler(SAMLDeps deps) {
  // Each request's coroutine receives the shared_ptr by value, which keeps the dependencies alive
  // until that request ends.
  auto shared = std::make_shared<const SAMLDeps>(std::move(deps));
  return [shared](Request& req) { return startSignOn(req, shared); };
}

Handler samlAssertHandler(SAMLDeps deps) {
  auto shared = std::make_shared<const SAMLDeps>(std::move(deps));
  return [shared](Request& req) { return finishSignOn(req, shared); };
}

}  // namespace lumora::server
