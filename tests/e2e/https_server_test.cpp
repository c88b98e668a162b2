// HTTPS and HTTP/2 of the built server, seen from outside with Debian's curl and openssl s_client:
// the routes over TLS, the TLS version range, cipher suites and key-exchange groups, ALPN, parallel
// streams on one connection, large bodies under flow control, the request body limit, a slow
// stream beside fast ones, and the graceful shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/api_process.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lumora::e2e {
namespace {

using namespace std::chrono_literals;
using lumora::testing::Child;
using lumora::testing::RunProgram;
using lumora::testing::TempDir;

const std::string emptyState = "version = 1\n\n\n";
// Debian's clients; the child runner takes full paths.
const std::string opensslCLI = "/usr/bin/openssl";
const std::string curlCLI = "/usr/bin/curl";

// One throwaway self-signed RSA certificate for 127.0.0.1, made once per test binary.
struct Certificate {
  TempDir dir;
  std::string cert, key, error;
  Certificate() {
    cert = dir.Join("cert.pem");
    key = dir.Join("key.pem");
    auto r = RunProgram(opensslCLI, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (r.ExitCode != 0) error = "openssl req failed: " + r.Stderr;
  }
};

const Certificate& certificate() {
  static Certificate c;
  return c;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The configuration file's lines for HTTPS with the shared certificate, then `extra`.
std::string httpsConfig(const std::string& extra) {
  return "HTTPSCertificateFile = \"" + certificate().cert + "\"\nHTTPSCertificateKeyFile = \"" + certificate().key +
         "\"\n" + extra;
}

std::vector<std::string> serverArgs(TempDir& dir, const std::string& config, int port) {
  dir.WriteFile("state.hcl", emptyState);
  return {"--config", dir.WriteFile("config.hcl", config), "--state", dir.Join("state.hcl"), "--log",
          dir.Join("server.log"), "--host", "127.0.0.1", "--port", std::to_string(port)};
}

// The built server with one configuration, its output in a file (so no pipe ever fills).
struct Server {
  explicit Server(const std::string& config)
      : port(FreePort()), proc(LUMORA_BINARY, serverArgs(dir, config, port), dir.Join("out.txt"), port) {
    ready = proc.WaitReady();
  }
  std::string Output() const { return readFile(dir.Join("out.txt")); }
  std::string URL(const std::string& scheme, const std::string& target) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + target;
  }
  TempDir dir;
  int port;
  ServerProcess proc;
  bool ready = false;
};

// One exchange as curl saw it.
struct Fetched {
  std::string version;  // "1.1", "2"; "0" when no answer
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value of a name
  std::string body;
  std::string error;  // curl's complaint, if any
};

// curl against loopback only, always bounded; certificate checks off (the certificate is our own).
lumora::testing::RunResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-sS", "-k", "--max-time", "10", "--noproxy", "*"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(curlCLI, all, {.Timeout = 15s});
}

Fetched fetch(const std::string& url, std::vector<std::string> args = {}) {
  args.insert(args.end(), {"-i", "-w", "%{stderr}\nversion=%{http_version}\n", url});
  auto r = curl(args);
  Fetched f;
  std::smatch m;
  if (std::regex_search(r.Stderr, m, std::regex("version=([0-9.]+)"))) f.version = m[1];
  f.error = r.ExitCode == 0 ? "" : r.Stderr.substr(0, r.Stderr.find("\nversion="));
  const std::string& raw = r.Stdout;
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return f;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (auto sp = line.find(' '); sp != std::string::npos) f.status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  f.body = raw.substr(headEnd + 4);
  return f;
}

// What a TLS handshake agreed on: "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519" (the key-exchange
// group only when there was one); the server's refusal by its alert; anything else as the client's
// own failure, so that a client that could not even try never passes for a refusal.
const std::string refusedVersion = "refused: protocol version";
const std::string refusedSuite = "refused: handshake failure";

std::string handshake(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = RunProgram(opensslCLI, all, {.Timeout = 15s});
  std::smatch proto, suite, key;
  const std::string& out = r.Stderr + r.Stdout;
  if (out.find("alert protocol version") != std::string::npos) return refusedVersion;
  if (out.find("alert handshake failure") != std::string::npos) return refusedSuite;
  if (out.find("CONNECTION ESTABLISHED") == std::string::npos ||
      !std::regex_search(out, proto, std::regex("Protocol version: (\\S+)")) ||
      !std::regex_search(out, suite, std::regex("Ciphersuite: (\\S+)")))
    return "client failed: " + out;
  std::string got = proto[1].str() + " " + suite[1].str();
  // "Server Temp Key: X25519, 253 bits" or "Server Temp Key: ECDH, secp384r1, 384 bits"
  if (std::regex_search(out, key, std::regex("Server Temp Key: (?:ECDH, )?([^,\\s]+)"))) got += " " + key[1].str();
  return got;
}

// Legacy protocol versions need OpenSSL's lowest security level on the client side as well.
const std::string legacyCiphers = "DEFAULT:@SECLEVEL=0";

struct HandshakeCase {
  std::vector<std::string> args;
  std::string want;  // whole summary or refusal; a trailing "*" matches any rest
};

void expectHandshakes(int port, const std::vector<HandshakeCase>& cases) {
  // The clients run side by side; each row is independent of the others.
  std::vector<std::future<std::string>> results;
  for (const auto& c : cases) results.push_back(std::async(std::launch::async, handshake, port, c.args));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string got = results[i].get();
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The asset names the index page refers to: its script and its style sheet.
std::vector<std::string> assetsOf(const std::string& index) {
  std::vector<std::string> out;
  std::regex ref("(?:src|href)=\"(assets/[^\"]+)\"");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), ref); it != std::sregex_iterator(); ++it)
    out.push_back("/dist/" + (*it)[1].str());
  return out;
}

// Headers that differ between HTTP/1.1 and HTTP/2 by nature (the connection-specific ones), and the
// times, which depend on the second each server started or answered in.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> h) {
  for (const char* name : {"date", "connection", "keep-alive", "transfer-encoding"}) h.erase(name);
  if (h.count("last-modified")) h["last-modified"] = "(a time)";
  return h;
}

TEST(HTTPSServer, ServesTheSameRoutesAsPlainHTTPOverHTTP1AndHTTP2) {
  ASSERT_EQ(certificate().error, "");
  Server plain("");
  Server tls(httpsConfig("EnableHTTP2 = true\n"));
  ASSERT_TRUE(plain.ready) << plain.Output();
  ASSERT_TRUE(tls.ready) << tls.Output();

  Fetched index = fetch(plain.URL("http", "/"));
  ASSERT_EQ(index.status, 200);
  const auto assets = assetsOf(index.body);
  ASSERT_GE(assets.size(), 2u) << index.body;
  const std::string script = assets[0].ends_with(".js") ? assets[0] : assets[1];
  const std::string style = assets[0].ends_with(".js") ? assets[1] : assets[0];

  struct Case { std::string target; std::vector<std::string> args; };
  const Case cases[] = {
      {"/", {}},
      {"/some/page", {}},
      {script, {}},                                              // > 64 KiB: HTTP/2 flow control
      {script, {"--compressed"}},                                // deflate, curl's first choice
      {script, {"--compressed", "-H", "Accept-Encoding: gzip"}},  // gzip
      {style, {"-H", "Accept-Encoding: gzip"}},                  // the compressed bytes themselves
      {"/dist/nothing.js", {}},                                  // 404
      {"/dist/../dist//favicon.ico", {"--path-as-is"}},          // 301 path cleaning
      {"/dist/favicon.ico", {"-I"}},                             // HEAD
      {script, {"-r", "100-1099"}},                              // range
      {"/api/clusters", {}},
      {"/api/nothing", {}},
      {"/api/ping", {"-X", "POST"}},                             // 405
  };
  for (const auto& c : cases) {
    std::string trace = c.target;
    for (const auto& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    Fetched want = fetch(plain.URL("http", c.target), c.args);
    ASSERT_NE(want.status, 0) << want.error;
    for (const char* proto : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(proto);
      auto args = c.args;
      args.push_back(proto);
      Fetched got = fetch(tls.URL("https", c.target), args);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.version, proto == std::string("--http2") ? "2" : "1.1");
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.body.size(), want.body.size());
      EXPECT_TRUE(got.body == want.body);
      EXPECT_EQ(comparable(got.headers), comparable(want.headers));
    }
  }

  // A cluster created over HTTP/2 is in the list that HTTP/1.1 gives.
  Fetched created = fetch(tls.URL("https", "/api/clusters"),
                          {"--http2", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"name":"over h2","hostname":"db","port":3306})"});
  EXPECT_EQ(created.version, "2");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers["content-type"], "text/json");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created.body, id, std::regex("\"id\":\"([0-9a-f-]{36})\""))) << created.body;
  Fetched list = fetch(tls.URL("https", "/api/clusters"), {"--http1.1"});
  EXPECT_NE(list.body.find("\"id\":\"" + id[1].str() + "\",\"name\":\"over h2\""), std::string::npos) << list.body;
}

TEST(HTTPSServer, AnswersManyParallelStreamsOnOneHTTP2Connection) {
  ASSERT_EQ(certificate().error, "");
  Server plain("");
  Server tls(httpsConfig("EnableHTTP2 = true\n"));
  ASSERT_TRUE(plain.ready) << plain.Output();
  ASSERT_TRUE(tls.ready) << tls.Output();
  const auto assets = assetsOf(fetch(plain.URL("http", "/")).body);
  ASSERT_GE(assets.size(), 2u);

  // Each target several times; what the plain server answers is what every stream must get, byte
  // for byte. The script is larger than a stream's initial flow-control window.
  std::vector<std::string> targets;
  for (int round = 0; round < 4; ++round)
    for (const std::string& t : {assets[0], assets[1], std::string("/"), std::string("/api/clusters"),
                                 std::string("/dist/nothing"), std::string("/dist/favicon.ico")})
      targets.push_back(t);
  std::map<std::string, std::string> want;
  for (const auto& t : targets) want[t] = fetch(plain.URL("http", t)).body;

  TempDir out;
  std::vector<std::string> args{"--http2", "--parallel", "--parallel-max", "24", "-w",
                                "%{filename_effective} %{http_version} %{http_code} %{num_connects}\n"};
  for (std::size_t i = 0; i < targets.size(); ++i)
    args.insert(args.end(), {"-o", out.Join(std::to_string(i)), tls.URL("https", targets[i])});
  auto r = curl(args);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::istringstream lines(r.Stdout);
  std::string file, version, code;
  int connects = 0, transfers = 0, sum = 0;
  while (lines >> file >> version >> code >> connects) {
    const std::string& target = targets.at(std::stoul(file.substr(file.rfind('/') + 1)));
    SCOPED_TRACE(target);
    EXPECT_EQ(version, "2");
    EXPECT_EQ(code, target.starts_with("/dist/nothing") ? "404" : "200");
    const std::string got = readFile(file);
    EXPECT_EQ(got.size(), want[target].size());
    EXPECT_TRUE(got == want[target]);
    ++transfers;
    sum += connects;
  }
  EXPECT_EQ(transfers, static_cast<int>(targets.size())) << r.Stdout;
  EXPECT_EQ(sum, 1) << "all streams share one connection\n" << r.Stdout;
}

TEST(HTTPSServer, RefusesATooLargeRequestBodyOverEitherProtocol) {
  ASSERT_EQ(certificate().error, "");
  Server tls(httpsConfig("EnableHTTP2 = true\n"));
  ASSERT_TRUE(tls.ready) << tls.Output();
  TempDir dir;
  const std::string big = dir.WriteFile("big", std::string((64u << 20) + 1, ' '));
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    Fetched f = fetch(tls.URL("https", "/api/clusters"), {proto, "--data-binary", "@" + big});
    EXPECT_EQ(f.status, 413) << f.error;
    EXPECT_EQ(f.body, "413 Request Entity Too Large");
  }
  // The connection's other streams and the server go on.
  EXPECT_EQ(fetch(tls.URL("https", "/api/clusters"), {"--http2"}).status, 200);
}

TEST(HTTPSServer, OffersHTTP2OnlyWhenEnabled) {
  ASSERT_EQ(certificate().error, "");
  Server off(httpsConfig(""));
  ASSERT_TRUE(off.ready) << off.Output();
  Fetched f = fetch(off.URL("https", "/api/clusters"), {"--http2"});
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.version, "1.1");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "{\"clusters\":[]}\n");
  // ALPN: nothing is selected, whatever the client offers.
  auto r = RunProgram(opensslCLI, {"s_client", "-connect", "127.0.0.1:" + std::to_string(off.port), "-alpn", "h2,http/1.1"},
                      {.Timeout = 15s});
  EXPECT_NE(r.Stdout.find("No ALPN negotiated"), std::string::npos) << r.Stdout;

  Server on(httpsConfig("EnableHTTP2 = true\n"));
  ASSERT_TRUE(on.ready) << on.Output();
  for (const auto& [offer, want] : std::vector<std::pair<std::string, std::string>>{
           {"h2,http/1.1", "ALPN protocol: h2"}, {"http/1.1,h2", "ALPN protocol: h2"},
           {"http/1.1", "ALPN protocol: http/1.1"}, {"spdy/3", "No ALPN negotiated"}}) {
    SCOPED_TRACE(offer);
    auto a = RunProgram(opensslCLI, {"s_client", "-connect", "127.0.0.1:" + std::to_string(on.port), "-alpn", offer},
                        {.Timeout = 15s});
    EXPECT_NE(a.Stdout.find(want), std::string::npos) << a.Stdout;
  }
  EXPECT_EQ(fetch(on.URL("https", "/api/clusters"), {"--http1.1"}).version, "1.1");
}

TEST(HTTPSServer, AcceptsTLS12AndNewerByDefaultWithTheGroupsInOurOrder) {
  ASSERT_EQ(certificate().error, "");
  Server s(httpsConfig(""));
  ASSERT_TRUE(s.ready) << s.Output();
  expectHandshakes(s.port, {
      {{"-tls1", "-cipher", legacyCiphers}, refusedVersion},
      {{"-tls1_1", "-cipher", legacyCiphers}, refusedVersion},
      {{"-tls1_2"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_3"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519"},
      // Groups: X25519, P-256, P-384, P-521, in our order where the client leaves the choice.
      {{"-tls1_2", "-groups", "P-521:P-384:P-256:X25519"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_2", "-groups", "P-521:P-384"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 secp384r1"},
      {{"-tls1_3", "-groups", "P-256"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 prime256v1"},
      {{"-tls1_3", "-groups", "P-384"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 secp384r1"},
      {{"-tls1_3", "-groups", "P-521"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 secp521r1"},
      {{"-tls1_3", "-groups", "X448"}, refusedSuite},
      {{"-tls1_3", "-groups", "ffdhe2048"}, refusedSuite},
      // Default TLS 1.0-1.2 suites: our order wins; 3DES and the CBC-SHA256 suites are off.
      {{"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_2", "-cipher", "AES256-SHA:ECDHE-RSA-AES256-SHA"}, "TLSv1.2 ECDHE-RSA-AES256-SHA X25519"},
      // ChaCha20-Poly1305 goes first unless the first suite of the client's that we know is AES-GCM.
      {{"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305 X25519"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, "TLSv1.2 AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "AES128-SHA256:ECDHE-RSA-AES128-SHA256"}, refusedSuite},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256 X25519"},
  });
  // Same answer from curl: a TLS 1.1 client gets no page.
  Fetched old = fetch(s.URL("https", "/"), {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", legacyCiphers});
  EXPECT_EQ(old.status, 0);
  EXPECT_NE(old.error, "");
  EXPECT_EQ(fetch(s.URL("https", "/"), {"--tlsv1.2", "--tls-max", "1.2"}).status, 200);
}

TEST(HTTPSServer, KeepsToTheConfiguredVersionRange) {
  ASSERT_EQ(certificate().error, "");
  struct Config {
    std::string versions;
    std::vector<HandshakeCase> cases;
  };
  const Config configs[] = {
      {R"(["TLSv1", "TLSv1.1", "TLSv1.2"])",
       {{{"-tls1", "-cipher", legacyCiphers}, "TLSv1 ECDHE-RSA-AES128-SHA X25519"},
        {{"-tls1_1", "-cipher", legacyCiphers}, "TLSv1.1 ECDHE-RSA-AES128-SHA X25519"},
        {{"-tls1_2"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
        {{"-tls1_3"}, refusedVersion},
        {{}, "TLSv1.2 *"}}},
      {R"(["TLSv1.2"])",
       {{{"-tls1_1", "-cipher", legacyCiphers}, refusedVersion},
        {{"-tls1_2"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
        {{"-tls1_3"}, refusedVersion}}},
      {R"(["TLSv1.3"])",
       {{{"-tls1_2"}, refusedVersion},
        {{"-tls1_3"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519"}}},
      // Below a gap is dropped: only TLS 1.3 remains.
      {R"(["TLSv1", "TLSv1.3"])",
       {{{"-tls1", "-cipher", legacyCiphers}, refusedVersion},
        {{"-tls1_2"}, refusedVersion},
        {{"-tls1_3"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519"}}},
  };
  for (const auto& c : configs) {
    SCOPED_TRACE(c.versions);
    Server s(httpsConfig("TLSVersions = " + c.versions + "\n"));
    ASSERT_TRUE(s.ready) << s.Output();
    expectHandshakes(s.port, c.cases);
  }
  // And over HTTP, with curl: TLS 1.1 serves pages when configured.
  Server legacy(httpsConfig("TLSVersions = [\"TLSv1.1\", \"TLSv1.2\"]\n"));
  ASSERT_TRUE(legacy.ready) << legacy.Output();
  EXPECT_NE(legacy.Output().find("Minimum/Maximum TLS versions: TLSv1.1/TLSv1.2"), std::string::npos)
      << legacy.Output();
  Fetched old = fetch(legacy.URL("https", "/api/clusters"), {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", legacyCiphers});
  EXPECT_EQ(old.error, "");
  EXPECT_EQ(old.status, 200);
  Fetched newest = fetch(legacy.URL("https", "/api/clusters"), {"--tlsv1.3"});
  EXPECT_EQ(newest.status, 0);
}

TEST(HTTPSServer, EnablesExactlyTheConfiguredSuitesInOurOrder) {
  ASSERT_EQ(certificate().error, "");
  Server s(httpsConfig(
      "EnableHTTP2 = true\n"
      "TLSCipherSuites = [\"AES128-SHA\", \"ECDHE-RSA-CHACHA20-POLY1305-OLD\", \"ECDHE-RSA-AES128-GCM-SHA256\", "
      "\"AES128-SHA256\"]\n"));
  ASSERT_TRUE(s.ready) << s.Output();
  expectHandshakes(s.port, {
      {{"-tls1_2", "-cipher", "AES128-SHA"}, "TLSv1.2 AES128-SHA"},
      {{"-tls1_2", "-cipher", "AES128-SHA256"}, "TLSv1.2 AES128-SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305 X25519"},
      // On by default, but not named.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, refusedSuite},
      {{"-tls1_2", "-cipher", "AES256-SHA"}, refusedSuite},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, refusedSuite},
      // Our order of preference, not the client's nor the configuration's.
      {{"-tls1_2", "-cipher", "AES128-SHA:AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 X25519"},
      {{"-tls1_2", "-cipher", "AES128-SHA256:AES128-SHA"}, "TLSv1.2 AES128-SHA"},
      {{"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-CHACHA20-POLY1305"}, "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305 X25519"},
      // ChaCha20 comes first for a client that puts it first.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
       "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305 X25519"},
      // TLS 1.3 suites are always on.
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "TLSv1.3 TLS_AES_128_GCM_SHA256 X25519"},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "TLSv1.3 TLS_AES_256_GCM_SHA384 X25519"},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256 X25519"},
  });
  // HTTP/2 over a TLS 1.2 suite that its rules allow.
  Fetched h2 = fetch(s.URL("https", "/api/clusters"),
                     {"--http2", "--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(h2.version, "2");
  EXPECT_EQ(h2.status, 200);
}

TEST(HTTPSServer, RefusesToStartWithUnusableTLSSettings) {
  ASSERT_EQ(certificate().error, "");
  struct Case { std::string config; std::string want; };
  const Case cases[] = {
      {"HTTPSCertificateFile = \"/nonexistent/cert.pem\"\nHTTPSCertificateKeyFile = \"" + certificate().key + "\"\n",
       "open /nonexistent/cert.pem: no such file or directory"},
      {"HTTPSCertificateFile = \"" + certificate().cert + "\"\nHTTPSCertificateKeyFile = \"" + certificate().cert +
           "\"\n",
       "failed to load private key"},
      {httpsConfig("EnableHTTP2 = true\nTLSCipherSuites = [\"AES128-SHA\"]\n"),
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      // RC4 is not built into Debian's OpenSSL: a list of nothing else leaves no suite at all.
      {httpsConfig("TLSCipherSuites = [\"RC4-SHA\", \"ECDHE-RSA-RC4-SHA\"]\n"), "no usable cipher suite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    auto r = lumora::testing::RunBinary(serverArgs(dir, c.config, FreePort()));
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find("Shutting down due to the following error: "), std::string::npos) << r.Stderr;
    EXPECT_NE(r.Stderr.find("Closing connections"), std::string::npos) << r.Stderr;
    EXPECT_NE(r.Stderr.find(c.want), std::string::npos) << r.Stderr;
  }
}

// Whether a server child said it serves HTTPS and then took a connection on port, within 20 s each.
bool servingHTTPS(Child& server, int port) {
  if (!server.WaitForOutput("serving with HTTPS", 20s)) return false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (const int probe = connectLoopback(port); probe >= 0) {
      ::close(probe);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling a child's start
  }
}

// A loopback port that takes connections into its backlog and never answers: an identity provider
// whose metadata never comes, until Close refuses them all.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // children must not keep it open
  int port = 0;
  SilentPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentPort() { Close(); }
};

TEST(HTTPSServer, ASlowStreamHoldsUpNeitherTheOthersOnItsConnectionNorIsCutByAShutdown) {
  ASSERT_EQ(certificate().error, "");
  SilentPort idp;
  ASSERT_NE(idp.port, 0);
  TempDir dir;
  const int port = FreePort();
  auto args = serverArgs(dir, httpsConfig("EnableHTTP2 = true\n"), port);
  dir.WriteFile("state.hcl", "version = 1\n\ncluster \"sso\" {\n  name = \"n\"\n  hostname = \"h\"\n"
                             "  samlConfig {\n    samlAssertionAudience = \"https://sp.example/\"\n"
                             "    samlIdpMetadaUrl = \"http://127.0.0.1:" + std::to_string(idp.port) +
                             "/metadata\"\n  }\n}\n");
  Child server(LUMORA_BINARY, args);
  ASSERT_TRUE(servingHTTPS(server, port)) << server.Stderr();

  // The sign-on start makes a key and then waits for the metadata; the ping beside it on the same
  // connection is answered meanwhile. (Each transfer's line goes to unbuffered standard error.)
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Child client(curlCLI, {"-sS", "--no-progress-meter", "-k", "--max-time", "20", "--noproxy", "*", "--http2",
                         "--parallel", "--parallel-max", "4", "-w",
                         "%{stderr}%{url_effective} %{http_code} %{num_connects}\n", "-o", "/dev/null",
                         base + "/api/saml-login?clusterId=sso&user=u", "-o", "/dev/null", base + "/api/ping"});
  EXPECT_TRUE(client.WaitForOutput("/api/ping 200", 10s)) << client.Stderr();
  EXPECT_EQ(client.Stderr().find("saml-login"), std::string::npos) << client.Stderr();

  // An interrupt now waits for the open stream: it gets its answer (the fetch fails once the
  // identity provider's port closes), then the process ends.
  server.Signal(SIGINT);
  EXPECT_TRUE(server.WaitForOutput("Closing connections", 10s)) << server.Stderr();
  idp.Close();
  auto done = client.Wait(20s);
  EXPECT_FALSE(done.TimedOut);
  EXPECT_NE(done.Stderr.find("saml-login?clusterId=sso&user=u 502"), std::string::npos) << done.Stderr;
  std::smatch connects;
  EXPECT_TRUE(std::regex_search(done.Stderr, connects, std::regex(" 200 (\\d)\n.* 502 (\\d)"))) << done.Stderr;
  if (connects.size() == 3) EXPECT_EQ(std::stoi(connects[1]) + std::stoi(connects[2]), 1) << "one connection for both";
  auto ended = server.Wait(10s);
  EXPECT_FALSE(ended.TimedOut);
  EXPECT_EQ(ended.ExitCode, 0);
}

// HTTP/2 frame types (RFC 9113 6) that the server sent on a connection, read from raw bytes.
std::vector<int> frameTypes(std::string_view raw) {
  std::vector<int> types;
  while (raw.size() >= 9) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
    const std::size_t len = (b(0) << 16) | (b(1) << 8) | b(2);
    types.push_back(b(3));
    if (raw.size() < 9 + len) break;
    raw.remove_prefix(9 + len);
  }
  return types;
}

TEST(HTTPSServer, AnInterruptClosesIdleTLSConnectionsAtOnceAndSaysGoawayOverHTTP2) {
  ASSERT_EQ(certificate().error, "");
  TempDir dir;
  const int port = FreePort();
  Child server(LUMORA_BINARY, serverArgs(dir, httpsConfig("EnableHTTP2 = true\n"), port));
  ASSERT_TRUE(servingHTTPS(server, port)) << server.Stderr();

  // The client preface and an empty SETTINGS frame, then the connection stays open and idle.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  Child client(opensslCLI, {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-alpn", "h2", "-quiet"},
               {.Stdin = preface});
  const std::string settingsAck("\0\0\0\4\1\0\0\0\0", 9);
  ASSERT_TRUE(client.WaitForOutput(settingsAck, 10s)) << client.Stderr();
  // And an HTTP/1.1 connection kept alive after its answer.
  Child h1(opensslCLI, {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"},
           {.Stdin = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
  ASSERT_TRUE(h1.WaitForOutput("{\"success\":true}", 10s)) << h1.Stderr();

  server.Signal(SIGINT);
  auto ended = server.Wait(5s);  // well inside the 10-second idle limit
  EXPECT_FALSE(ended.TimedOut);
  EXPECT_EQ(ended.ExitCode, 0);
  EXPECT_NE(ended.Stderr.find("Closing connections"), std::string::npos) << ended.Stderr;
  auto closed = client.Wait(5s);
  EXPECT_FALSE(closed.TimedOut);
  const auto types = frameTypes(closed.Stdout);
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "no GOAWAY among " << types.size() << " frames";
  EXPECT_FALSE(h1.Wait(5s).TimedOut);
}

}  // namespace
}  // namespace lumora::e2e
