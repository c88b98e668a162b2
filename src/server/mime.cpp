// The extension table and the content sniffer.
#include "server/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace lumora::server {

namespace {

// Lookup is a linear scan for an exact match. The caller lower-cases the extension first, so every
// key here is lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> extensionTypes{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// The five white-space bytes the sniffer skips are tab, newline, form feed, carriage return and
// space.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// A signature counts only when it is followed by one of these two bytes.
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

// HTML signatures: case-insensitive, after leading white space, followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  std::size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte past the signature is needed for the terminator check, so "<P" alone does not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(data[k]);
    // Only letters of the signature are matched without regard to case. For example, "  <html>"
    // matches "<HTML" followed by ">".
    if (sig[k] >= 'A' && sig[k] <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (d != static_cast<unsigned char>(sig[k])) return false;
  }
  return isTT(static_cast<unsigned char>(data[sig.size()]));
}

bool prefix(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // Only the last path segment is examined, so a dot in a directory name such as "dir.x/file" is
  // ignored and the result is "".
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Only the text after the last dot counts: "a.tar.GZ" looks up ".gz", which is not in the table.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, t] : extensionTypes)
    if (e == ext) return std::string(t);
  return "";
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined, so the result does not depend on anything later in the
  // data.
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view htmlSigs[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // The checks run in order: HTML signatures, then an XML declaration, then exact prefixes, then
  // WebP, then the binary-byte scan. The first match wins.
  for (auto sig : htmlSigs)
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";
  {
    std::size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  struct Magic { std::string_view sig; const char* type; };
  static const Magic magics[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  // Unlike the HTML and XML checks, these prefixes must begin at the very first byte, with no
  // leading white space skipped.
  for (const auto& m : magics)
    if (prefix(data, m.sig)) return m.type;
  // WebP needs 14 bytes: "RIFF" at offset 0 and "WEBPVP" at offset 8, with the four bytes between
  // them not checked.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Any control byte other than tab, newline, form feed, carriage return and 0x1B marks the data
  // as binary. Bytes from 0x20 up, including high bytes, count as text, and empty data also ends
  // as plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace lumora::server
