// The response head we write ourselves: framing per version and method, header order, and that no
// handler-supplied value can split the response.
#include "server/http/response_head.hpp"

#include <gtest/gtest.h>

namespace lumora::server::http {
namespace {

Response reply(int status, std::vector<std::pair<std::string, std::string>> fields) {
  Response r;
  r.Status = status;
  for (const auto& [k, v] : fields) r.Headers.Add(k, v);
  return r;
}

TEST(ResponseHead, FramingTable) {
  struct Case {
    const char* name;
    Response res;
    std::string_view body;
    bool head;
    bool keepAlive;
    unsigned version;
    std::string wantHead;
    std::string_view wantTrailer;
    bool wantBody;
    bool wantKeepAlive;
  };
  const Case cases[] = {
      {"plain body gets a length", reply(200, {{"Content-Type", "text/plain"}}), "hello", false, true, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", "", true, true},
      {"compressed body is chunked", reply(200, {{"Content-Encoding", "gzip"}}), std::string_view("\x1f\x8b\x08", 3),
       false, true, 11, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n",
       "\r\n0\r\n\r\n", true, true},
      {"compressed empty body is the last chunk", reply(200, {{"Content-Encoding", "gzip"}}), "", false, true, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", true,
       true},
      {"HEAD of a compressed answer has no framing", reply(200, {{"Content-Encoding", "gzip"}}), "", true, true, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Encoding: gzip\r\n\r\n", "", false, true},
      {"HEAD keeps the length of the body it would send", reply(200, {}), "12345678", true, true, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 8\r\n\r\n", "", false, true},
      {"304 has neither length nor body", reply(304, {{"Last-Modified", "x"}}), "", false, true, 11,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nLast-Modified: x\r\n\r\n", "", false, true},
      {"a handler's length is kept", reply(200, {{"Content-Length", "3"}}), "abc", false, false, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", "", true, false},
      {"HTTP/1.0 keep-alive is said", reply(404, {}), "x", false, true, 10,
       "HTTP/1.0 404 Not Found\r\nDate: D\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n", "", true, true},
      {"HTTP/1.0 compressed body ends with the connection", reply(200, {{"Content-Encoding", "gzip"}}), "zz", false,
       true, 10, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Encoding: gzip\r\n\r\n", "", true, false},
      {"a handler's Connection field is replaced", reply(200, {{"Connection", "keep-alive"}}), "", false, false, 11,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments after the body are the Date text, whether the request was HEAD, whether the
    // client asked to keep the connection, and the version; the expected heads show 11 as HTTP/1.1
    // and 10 as HTTP/1.0, and every case passes "D" so "Date: D" follows the status line.
    ResponseFraming f = BuildResponseHead(c.res, c.body, "D", c.head, c.keepAlive, c.version);
    // Each expected head keeps this order: status line, Date, the handler's fields as added, then
    // Content-Length or Transfer-Encoding, then Connection. The compressed cases show gzip bodies
    // are chunked instead of given a length.
    EXPECT_EQ(f.head, c.wantHead);
    // The trailer is written after the body. With the 3-byte gzip body, the head ends in the chunk
    // size "3\r\n" and the trailer closes that chunk, then sends the zero-size last chunk; an
    // empty gzip body puts the last chunk in the head and leaves the trailer empty.
    EXPECT_EQ(f.trailer, c.wantTrailer);
    // The body is withheld for HEAD and for 304. HEAD still reports Content-Length 8 for
    // "12345678", while 304 gets no length field at all.
    EXPECT_EQ(f.sendBody, c.wantBody);
    // A compressed HTTP/1.0 reply has no chunked coding, so its body can only end when the
    // connection closes; keepAlive comes back false even though the client asked for it.
    EXPECT_EQ(f.keepAlive, c.wantKeepAlive);
  }
}

TEST(ResponseHead, NoFieldCanSplitTheResponse) {
  // The Location value carries CR LF, and the other two field names hold a space or CR LF.
  Response res = reply(301, {{"Location", "/a\r\nSet-Cookie: x=1"}, {"Bad Name", "v"}, {"X\r\nInjected", "v"}});
  // The Date text is empty here, and the expected head has no Date line at all.
  ResponseFraming f = BuildResponseHead(res, "", "", false, true, 11);
  // CR and LF inside a value each become a space, giving "/a  Set-Cookie" with two spaces and no
  // new field. Both fields with bad names are dropped entirely.
  EXPECT_EQ(f.head, "HTTP/1.1 301 Moved Permanently\r\nLocation: /a  Set-Cookie: x=1\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace lumora::server::http
