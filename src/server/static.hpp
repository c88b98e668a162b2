// The packed web interface (StaticBox, GetStaticBox) and StaticHandler, which serves it: prefix
// stripper, compression layer, file server with conditional and range requests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/handler.hpp"

namespace lumora::server {

class StaticBox {
 public:
  struct Entry {
    std::string name;     // "deploy/favicon.ico": folders kept, no leading "/"
    std::string_view gz;  // gzip-compressed content; must outlive the box
  };
  StaticBox(const std::vector<Entry>& entries, std::chrono::system_clock::time_point modTime);

  // What a request needs to know of a file, worked out once when the box is made.
  struct File {
    std::string_view stored;   // the stored bytes
    bool gzip = false;         // stored is a gzip stream (else the content as it is)
    std::string contentType;   // by extension, else sniffed from the content
  };
  const File* Find(std::string_view name) const;
  // The stored (compressed) bytes of a file.
  std::optional<std::string_view> Stored(std::string_view name) const;
  // The content, inflated; stored bytes that are not a valid gzip stream come as they are.
  std::optional<std::string> Open(std::string_view name) const;
  // The text of a file, "" when it is missing.
  std::string ReadText(std::string_view name) const;
  // A folder exists for every immediate parent of a packed name ("" for the root).
  bool IsFolder(std::string_view name) const;
  std::vector<std::string> Names() const;
  std::chrono::system_clock::time_point ModTime() const { return modTime_; }
  const std::string& ModTimeText() const { return modTimeText_; }

 private:
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;
  std::chrono::system_clock::time_point modTime_;
  std::string modTimeText_;  // HTTPDate(modTime_)
};

// The web interface packed at build time (named "../frontend/dist" in its sources); its files'
// modification time is the moment the process started.
const StaticBox& GetStaticBox();

// Strip prefix, then compress, then serve box's files.
Handler StaticHandler(std::string prefix, const StaticBox& box);

// The pieces, for tests and reuse.
Handler StripPrefix(std::string prefix, Handler next);
// gzip or deflate by the first exact token of "Accept-Encoding"; "" for neither.
std::string ChooseEncoding(std::string_view acceptEncoding);
// The HTTP date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
// HTTPDate of now, formatted once per second per thread.
std::string_view HTTPDateNow();
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace lumora::server
