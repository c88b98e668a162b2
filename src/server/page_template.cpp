// Parser and executor of the index page template.
#include "server/page_template.hpp"

#include <fmt/format.h>

#include <cctype>

namespace lumora::server {

// One template element; a parsed template is a vector of these, and a range node owns its body as
// a nested vector, so the nodes form a tree. keyVar, valueVar and body are filled only for range
// nodes.
struct PageTemplate::Node {
  enum Kind { text, field, variable, range } kind;
  std::string value;             // text, field name or variable name
  std::string keyVar, valueVar;  // range
  std::vector<Node> body;        // range
};

namespace {

using Node = PageTemplate::Node;

// Trims only space, tab, newline and carriage return, so "{{ .Title }}" and "{{.Title}}" parse
// alike.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Accepts one or more ASCII letters, digits or underscores, with no rule on the first character,
// so "1a" passes and "" does not.
bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

struct Parser {
  std::string name;
  std::string_view text;
  std::size_t pos = 0;

  int lineAt(std::size_t at) const {
    int line = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i)
      if (text[i] == '\n') ++line;
    return line;
  }
  Error fail(std::size_t at, std::string_view what) const {
    return Error::New(fmt::format("template: {}:{}: {}", name, lineAt(at), what));
  }

  // Parses until the end of text, or until "{{end}}" when inRange.
  Result<std::vector<Node>> parseList(bool inRange, std::size_t rangeAt) {
    std::vector<Node> out;
    // Splits the text into literal runs and "{{...}}" actions; pos is shared with the recursive
    // calls for range bodies, so each call resumes where the inner one stopped.
    while (pos < text.size()) {
      auto open = text.find("{{", pos);
      if (open == std::string_view::npos) {
        out.push_back({Node::text, std::string(text.substr(pos)), {}, {}, {}});
        pos = text.size();
        break;
      }
      if (open > pos) out.push_back({Node::text, std::string(text.substr(pos, open - pos)), {}, {}, {}});
      // The first "}}" after "{{" closes the action; there is no quoting, so "}}" cannot appear
      // inside an action.
      auto close = text.find("}}", open + 2);
      if (close == std::string_view::npos) return fail(open, "unclosed action");
      std::string_view action = trimSpaces(text.substr(open + 2, close - open - 2));
      // pos moves past the action before it is handled, so a range body starts parsing right after
      // its opening action and the caller resumes after "{{end}}".
      pos = close + 2;
      if (action == "end") {
        if (!inRange) return fail(open, "unexpected {{end}}");
        return out;
      }
      if (action.starts_with(".")) {
        if (!isIdent(action.substr(1))) return fail(open, fmt::format("bad field reference \"{}\"", action));
        out.push_back({Node::field, std::string(action.substr(1)), {}, {}, {}});
        continue;
      }
      if (action.starts_with("$")) {
        if (!isIdent(action.substr(1))) return fail(open, fmt::format("bad variable \"{}\"", action));
        out.push_back({Node::variable, std::string(action.substr(1)), {}, {}, {}});
        continue;
      }
      if (action.starts_with("range ")) {
        // range $k, $v := .Map
        std::string_view rest = trimSpaces(action.substr(6));
        // For "range $k, $v := .Langs" this yields key variable "k", value variable "v" and source
        // field "Langs".
        auto assign = rest.find(":=");
        if (assign == std::string_view::npos) return fail(open, "range needs \"$key, $value := .Field\"");
        std::string_view vars = trimSpaces(rest.substr(0, assign));
        std::string_view src = trimSpaces(rest.substr(assign + 2));
        auto comma = vars.find(',');
        if (comma == std::string_view::npos) return fail(open, "range needs two variables");
        std::string_view k = trimSpaces(vars.substr(0, comma)), v = trimSpaces(vars.substr(comma + 1));
        if (!k.starts_with("$") || !v.starts_with("$") || !isIdent(k.substr(1)) || !isIdent(v.substr(1)))
          return fail(open, "bad range variables");
        if (!src.starts_with(".") || !isIdent(src.substr(1))) return fail(open, "range over a field only");
        // rangeAt is the range's own offset, so a missing "{{end}}" is reported at the line that
        // opened it.
        auto body = parseList(true, open);
        if (!body) return body.error();
        Node n{Node::range, std::string(src.substr(1)), std::string(k.substr(1)), std::string(v.substr(1)),
               std::move(*body)};
        out.push_back(std::move(n));
        continue;
      }
      return fail(open, fmt::format("unknown action \"{}\"", action));
    }
    if (inRange) return fail(rangeAt, "unexpected EOF: range without {{end}}");
    return out;
  }
};

// Views into the node's names and the current map entry, valid for one iteration only; there is no
// link to an outer scope, so only the innermost range's two variables resolve.
struct Scope {
  std::string_view keyVar, valueVar, key, value;
};

// Appends to out as it goes; on an error the partial output stays in out and only the error is
// returned.
Result<void> execute(const std::string& name, const std::vector<Node>& nodes, const TemplateData& data,
                     const Scope* scope, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::text:
        out += n.value;
        break;
      case Node::field: {
        auto it = data.fields.find(n.value);
        if (it == data.fields.end())
          return Error::New(fmt::format("template: {}: can't evaluate field {}", name, n.value));
        // Booleans render as "true" or "false"; strings are written without escaping.
        if (auto* b = std::get_if<bool>(&it->second)) {
          out += *b ? "true" : "false";
        } else {
          out += std::get<std::string>(it->second);
        }
        break;
      }
      case Node::variable:
        // The key is written raw and the value JS-escaped; if both variables share a name, the key
        // wins.
        if (scope && n.value == scope->keyVar) {
          out += scope->key;
        } else if (scope && n.value == scope->valueVar) {
          out += JSStringEscape(scope->value);
        } else {
          return Error::New(fmt::format("template: {}: undefined variable ${}", name, n.value));
        }
        break;
      case Node::range: {
        auto it = data.maps.find(n.value);
        if (it == data.maps.end())
          return Error::New(fmt::format("template: {}: can't range over field {}", name, n.value));
        for (const auto& [k, v] : it->second) {  // std::map: ascending byte order of keys
          Scope inner{n.keyVar, n.valueVar, k, v};
          if (auto r = execute(name, n.body, data, &inner, out); !r) return r;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace

Result<PageTemplate> PageTemplate::Parse(std::string name, std::string_view text) {
  // The parser copies name here, before it is moved into the template below.
  Parser p{name, text};
  auto nodes = p.parseList(false, 0);
  if (!nodes) return nodes.error();
  PageTemplate t;
  t.name_ = std::move(name);
  // Held through a shared pointer to const, so copies of a PageTemplate share one parsed tree.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

Result<std::string> PageTemplate::Execute(const TemplateData& data) const {
  std::string out;
  // No scope at top level, so "{{$x}}" outside a range fails here rather than at parse time.
  if (auto r = execute(name_, *nodes_, data, nullptr, out); !r) return r.error();
  return out;
}

std::string JSStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\'' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line/paragraph separators
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace lumora::server
