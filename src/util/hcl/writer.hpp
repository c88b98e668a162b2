// The HCL writer: an ordered document of entries and blocks, rendered in the layout of our state
// file (two-blank indents, aligned runs of one-line entries, blank lines around nested blocks).
// Text values are quoted but never escaped here: callers pass them through EscapeString first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::util::hcl {

class Body {
 public:
  Body();
  Body(const Body& other);
  Body& operator=(const Body& other);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // One-line entries; the value is written as given by the helpers' rules.
  void AddString(std::string key, std::string_view text);  // "text", unescaped
  void AddInt(std::string key, std::int64_t value);        // decimal
  void AddFloat(std::string key, double value);            // shortest form that reads back the same
  void AddBool(std::string key, bool value);               // true / false
  void AddStringList(std::string key, const std::vector<std::string>& texts);  // ["a", "b"]
  void AddIntList(std::string key, const std::vector<std::int64_t>& values);   // [1, 2]
  void AddRaw(std::string key, std::string rendered);      // a value the caller rendered itself

  // A nested block `key "label" { ... }` (no label: `key { ... }`); fill the returned body. The
  // reference stays valid as long as this body lives (blocks are held by pointer).
  Body& AddBlock(std::string key, std::optional<std::string> label = std::nullopt);

  bool Empty() const;

 private:
  friend std::string Render(const Body& body);
  void renderTo(std::string& out, int indent) const;
  struct Item;
  std::vector<Item> items_;
};

// The body's text, without a final line feed ("" for an empty body).
std::string Render(const Body& body);

// Escapes text for a double-quoted HCL string: backslash, double quote and control characters
// become escapes (\\ \" \n \r \t \uXXXX), so Parse gives the original text back.
std::string EscapeString(std::string_view text);

}  // namespace lumora::util::hcl
