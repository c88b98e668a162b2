// Our tiny text template language for the index page: "{{.Field}}", and
// "{{range $key, $value := .Map}}...{{$key}}...{{$value}}...{{end}}". Fields are written as they
// are; "{{$value}}" is escaped for a double-quoted JavaScript string. Nothing else is syntax.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace lumora::server {

struct TemplateData {
  std::map<std::string, std::variant<bool, std::string>, std::less<>> fields;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> maps;  // ranged over in key order
};

class PageTemplate {
 public:
  // Parse errors read "template: <name>:<line>: <what>".
  static Result<PageTemplate> Parse(std::string name, std::string_view text);
  Result<std::string> Execute(const TemplateData& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// Escapes a value for a double-quoted JavaScript string inside a script element.
std::string JSStringEscape(std::string_view s);

}  // namespace lumora::server
