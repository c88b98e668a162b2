// A recursive-descent parser for HCL text and for its JSON form, building the tree of reader.hpp.
// Input comes from administrators and from disk, so every path ends in a positioned error: depth is
// capped, nothing is read past the end, and no construct loops without consuming input.
#include "util/hcl/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace lumora::util::hcl {

namespace {

// Noun phrases with articles, so they read well in "expected X, got Y" messages; the final return
// covers a value outside the listed enumerators.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::List: return "a list";
    case Kind::Object: return "an object";
  }
  return "a value";
}

Error errorAt(Position p, std::string_view message) {
  return Error::New(fmt::format("At {}:{}: {}", p.Line, p.Column, message));
}

// Every byte at or above 0x80 counts as a letter, so UTF-8 encoded names pass without being
// decoded.
bool isIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// Digits, "-" and "." may follow the first character, so a.b-c is read as one identifier.
bool isIdentChar(unsigned char c) { return isIdentStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Picks 1 to 4 bytes by the code point's range; callers reject surrogates and values above
// 0x10FFFF first. Example: U+00E9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Shared by both syntaxes: position tracking, strings, numbers.
class Parser {
 public:
  // text_ is only a view, so the text must outlive the parser; json_ fixes one syntax for the
  // whole document.
  Parser(std::string_view text, bool json) : text_(text), json_(json) {}

  // JSON input must be exactly one object with only blanks around it; HCL input is a top-level
  // body collected into an implicit object at 1:1.
  Result<Value> Document() {
    Value root;
    root.Type = Kind::Object;
    root.Pos = {1, 1};
    if (json_) {
      if (auto err = skipBlanks(); !err) return err.error();
      auto v = value(0);
      if (!v) return v.error();
      if (auto err = skipBlanks(); !err) return err.error();
      if (!atEnd()) return errorAt(pos(), "unexpected text after the JSON object");
      if (v->Type != Kind::Object) return errorAt(v->Pos, "expected a JSON object");
      return std::move(*v);
    }
    if (auto err = body(root, 0, false); !err) return err.error();
    return root;
  }

 private:
  std::string_view text_;
  bool json_;
  std::size_t off_ = 0;
  int line_ = 1;
  // Columns count bytes, so a multi-byte UTF-8 character moves col_ by more than one.
  int col_ = 1;

  bool atEnd() const { return off_ >= text_.size(); }
  // Returns NUL past the end, so lookahead never reads out of range; code that must tell a real
  // NUL from the end also tests atEnd.
  char peek(std::size_t ahead = 0) const {
    return off_ + ahead < text_.size() ? text_[off_ + ahead] : '\0';
  }
  Position pos() const { return {line_, col_}; }
  // The only place off_ moves, keeping line and column in step; at the end it does nothing, so
  // every loop that advances also needs a condition that fails at the end.
  void advance() {
    if (atEnd()) return;
    if (text_[off_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++off_;
  }
  bool startsWith(std::string_view s) const { return text_.substr(off_).starts_with(s); }

  // Skips white space and (in HCL) comments. newlines=false stops at a line feed, for the places
  // where a line end ends something.
  Result<void> skipBlanks(bool newlines = true) {
    for (;;) {
      char c = peek();
      if (atEnd()) return {};
      if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && newlines)) {
        advance();
      } else if (!json_ && (c == '#' || (c == '/' && peek(1) == '/'))) {
        while (!atEnd() && peek() != '\n') advance();
      } else if (!json_ && c == '/' && peek(1) == '*') {
        // The error points at the comment's opening, not at the end of the text where the fault
        // was noticed.
        Position start = pos();
        advance();
        advance();
        while (!atEnd() && !(peek() == '*' && peek(1) == '/')) advance();
        if (atEnd()) return errorAt(start, "comment not terminated");
        advance();
        advance();
      } else {
        return {};
      }
    }
  }

  // Bounds recursion so deeply nested input ends in an error instead of exhausting the stack; a
  // depth equal to MaxNestingDepth is already refused.
  Result<void> tooDeep(int depth) const {
    if (depth >= MaxNestingDepth) {
      return errorAt(pos(), fmt::format("nesting deeper than {} levels", MaxNestingDepth));
    }
    return {};
  }

  // An object body: items until "}" (nested) or the end of the text (top level).
  Result<void> body(Value& obj, int depth, bool nested) {
    // Each pass consumes blanks, "}", "," or a whole item, or returns, so the loop cannot spin;
    // item fails when no key starts here.
    for (;;) {
      if (auto err = skipBlanks(); !err) return err.error();
      if (atEnd()) {
        if (nested) return errorAt(pos(), "expected \"}\" to close the object, got the end of the text");
        return {};
      }
      if (peek() == '}') {
        if (!nested) return errorAt(pos(), "unexpected \"}\"");
        advance();
        return {};
      }
      if (peek() == ',') {  // items may be separated by commas, as in `{ a = 1, b = 2 }`
        advance();
        continue;
      }
      if (auto err = item(obj, depth); !err) return err.error();
    }
  }

  // A quoted key has its escapes undone; an identifier key cannot be empty because its first
  // character is checked.
  Result<std::string> key() {
    if (peek() == '"') return quoted();
    if (!isIdentStart(static_cast<unsigned char>(peek()))) {
      return errorAt(pos(), fmt::format("expected a key, got {}", describeHere()));
    }
    std::size_t start = off_;
    while (!atEnd() && isIdentChar(static_cast<unsigned char>(peek()))) advance();
    return std::string(text_.substr(start, off_ - start));
  }

  // Printable ASCII is quoted as itself and any other byte shown in hex, e.g. a tab as "byte
  // 0x09", so messages carry no raw control or partial UTF-8 bytes.
  std::string describeHere() const {
    if (atEnd()) return "the end of the text";
    unsigned char c = static_cast<unsigned char>(peek());
    if (c >= 0x20 && c < 0x7f) return fmt::format("\"{}\"", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
  }

  // `key = value`, `key: value`, `key { ... }` or `key "label" ... { ... }`.
  Result<void> item(Value& obj, int depth) {
    // KeyPos is taken before the key is read, so errors about the member point at its first
    // character.
    Member m;
    m.KeyPos = pos();
    auto k = key();
    if (!k) return k.error();
    m.Key = std::move(*k);
    // Labels repeat until "=", ":" or "{"; `service "web" "a" { }` gives Key service and Labels
    // web and a.
    for (;;) {
      if (auto err = skipBlanks(); !err) return err.error();
      char c = peek();
      if (c == '=' || c == ':') {
        // An assignment may not follow labels, so `key "x" = 1` is refused here.
        if (!m.Labels.empty()) return errorAt(pos(), "expected \"{\" after the block's labels");
        advance();
        if (auto err = skipBlanks(); !err) return err.error();
        auto v = value(depth + 1);
        if (!v) return v.error();
        m.Val = std::move(*v);
        break;
      }
      if (c == '{') {
        // A block's body counts one level deeper than the object holding its key.
        if (auto err = tooDeep(depth + 1); !err) return err.error();
        m.Val.Type = Kind::Object;
        m.Val.Pos = pos();
        advance();
        if (auto err = body(m.Val, depth + 1, true); !err) return err.error();
        break;
      }
      if (c == '"' || isIdentStart(static_cast<unsigned char>(c))) {
        // Each label raises the depth used for the cap, so an endless run of labels is also
        // bounded.
        if (auto err = tooDeep(depth + static_cast<int>(m.Labels.size()) + 1); !err) return err.error();
        auto label = key();
        if (!label) return label.error();
        m.Labels.push_back(std::move(*label));
        continue;
      }
      // fmt's {:?} prints the key quoted and escaped, so odd bytes in it cannot garble the
      // message.
      return errorAt(pos(), fmt::format("expected \"=\" or \"{{\" after key {:?}, got {}", m.Key, describeHere()));
    }
    // Members keep their order and any duplicates; Find later prefers the last.
    obj.Members.push_back(std::move(m));
    return {};
  }

  Result<Value> value(int depth) {
    // Checked first, so every list element and object member passes through the cap.
    if (auto err = tooDeep(depth); !err) return err.error();
    Value v;
    v.Pos = pos();
    char c = peek();
    if (atEnd()) return errorAt(pos(), "expected a value, got the end of the text");
    if (c == '"') {
      auto s = quoted();
      if (!s) return s.error();
      v.Type = Kind::String;
      v.Text = std::move(*s);
      return v;
    }
    if (c == '[') return list(depth, v);
    if (c == '{') {
      v.Type = Kind::Object;
      advance();
      // In JSON a brace opens a strict member list; in HCL it is the same body grammar as a block,
      // with labels, nested blocks and commas.
      if (json_) {
        if (auto err = jsonObject(v, depth); !err) return err.error();
      } else if (auto err = body(v, depth, true); !err) {
        return err.error();
      }
      return v;
    }
    // A leading "-" or digit commits to a number; number reports a "-" with no digit after it.
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return number(v);
    if (!json_ && c == '<' && peek(1) == '<') return heredoc(v);
    if (isIdentStart(static_cast<unsigned char>(c))) {
      std::size_t start = off_;
      while (!atEnd() && isIdentChar(static_cast<unsigned char>(peek()))) advance();
      std::string_view word = text_.substr(start, off_ - start);
      // Keywords are case-sensitive; HCL has no null, so `null` there is an unknown value.
      if (word == "true" || word == "false") {
        v.Type = Kind::Bool;
        v.Bool = word == "true";
        return v;
      }
      // A JSON null is the Value as constructed, with only Pos set.
      if (json_ && word == "null") return v;
      // At most 64 bytes of the word are quoted, so a huge identifier cannot swell the message.
      return errorAt(v.Pos, fmt::format("unknown value {:?}", std::string(word.substr(0, 64))));
    }
    return errorAt(pos(), fmt::format("expected a value, got {}", describeHere()));
  }

  Result<Value> list(int depth, Value& v) {
    // HCL accepts a trailing comma before "]", JSON does not; elements may be of mixed kinds.
    v.Type = Kind::List;
    advance();  // "["
    for (;;) {
      if (auto err = skipBlanks(); !err) return err.error();
      // The error points at the "[" that opened the list.
      if (atEnd()) return errorAt(v.Pos, "list not terminated: expected \"]\"");
      if (peek() == ']') {
        advance();
        return std::move(v);
      }
      auto elem = value(depth + 1);
      if (!elem) return elem.error();
      v.List.push_back(std::move(*elem));
      if (auto err = skipBlanks(); !err) return err.error();
      if (peek() == ',') {
        advance();
        if (json_) {  // JSON allows no trailing comma
          if (auto err = skipBlanks(); !err) return err.error();
          if (peek() == ']') return errorAt(pos(), "unexpected \"]\" after \",\"");
        }
        continue;
      }
      // After an element only "," or "]" may follow; on "]" the loop comes round, skipBlanks finds
      // nothing, and the list closes.
      if (peek() != ']') return errorAt(pos(), fmt::format("expected \",\" or \"]\" in the list, got {}", describeHere()));
    }
  }

  // Called after "{" is consumed; the empty object is handled before the loop, so "}" right after
  // "," fails the quoted-key check.
  Result<void> jsonObject(Value& obj, int depth) {
    if (auto err = skipBlanks(); !err) return err.error();
    if (peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      if (auto err = skipBlanks(); !err) return err.error();
      Member m;
      m.KeyPos = pos();
      if (peek() != '"') return errorAt(pos(), fmt::format("expected a quoted key, got {}", describeHere()));
      auto k = quoted();
      if (!k) return k.error();
      m.Key = std::move(*k);
      if (auto err = skipBlanks(); !err) return err.error();
      if (peek() != ':') return errorAt(pos(), fmt::format("expected \":\" after the key, got {}", describeHere()));
      advance();
      if (auto err = skipBlanks(); !err) return err.error();
      auto v = value(depth + 1);
      if (!v) return v.error();
      m.Val = std::move(*v);
      obj.Members.push_back(std::move(m));
      if (auto err = skipBlanks(); !err) return err.error();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        return {};
      }
      return errorAt(pos(), fmt::format("expected \",\" or \"}}\" in the object, got {}", describeHere()));
    }
  }

  // Reads exactly count digits in base 16, e.g. "00e9" gives 0xE9; eight digits fit in uint32_t.
  // The NUL that peek returns at the end fails the digit test.
  Result<std::uint32_t> hexDigits(int count, Position escStart) {
    std::uint32_t cp = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return errorAt(escStart, fmt::format("escape needs {} hexadecimal digits", count));
      }
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return cp;
  }

  // A double-quoted string with its escapes undone. No line feed may occur inside.
  Result<std::string> quoted() {
    Position start = pos();
    advance();  // opening quote
    std::string out;
    for (;;) {
      // A raw line feed ends the string with an error, so an unclosed quote cannot swallow the
      // lines after it.
      if (atEnd() || peek() == '\n') return errorAt(start, "string not terminated");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (c != '\\') {
        // JSON forbids raw control characters; HCL passes them through, line feeds aside.
        if (json_ && static_cast<unsigned char>(c) < 0x20) {
          return errorAt(pos(), "control character in a JSON string");
        }
        out += c;
        advance();
        continue;
      }
      Position esc = pos();
      advance();
      char e = peek();
      // A backslash as the last byte of the text counts as an unterminated string.
      if (atEnd()) return errorAt(start, "string not terminated");
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'a': out += '\a'; break;
        case 'v': out += '\v'; break;
        case 'u':
        case 'U': {
          // The eight-digit \U form is HCL only.
          if (e == 'U' && json_) return errorAt(esc, "unknown escape \\U in a JSON string");
          auto cp = hexDigits(e == 'u' ? 4 : 8, esc);
          if (!cp) return cp.error();
          std::uint32_t code = *cp;
          // A UTF-16 surrogate pair, as JSON writes characters beyond the first plane.
          if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
            Position low = pos();
            advance();
            advance();
            auto lo = hexDigits(4, low);
            if (!lo) return lo.error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return errorAt(low, "invalid surrogate pair");
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
          }
          // Unpaired surrogates and values above 0x10FFFF, reachable through \U, are refused, so
          // escapes never produce invalid UTF-8.
          if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return errorAt(esc, "escape is not a valid character");
          }
          appendUtf8(out, code);
          break;
        }
        default:
          // An unprintable escape character is shown as "?".
          return errorAt(esc, fmt::format("unknown escape \"\\{}\"", std::isprint(static_cast<unsigned char>(e)) ? std::string(1, e) : "?"));
      }
    }
  }

  // Scans the longest numeric token, then converts it: Text keeps the spelling, IsInt and Int hold
  // the value when it is an exact 64-bit integer, and Float holds it as a double.
  Result<Value> number(Value& v) {
    v.Type = Kind::Number;
    std::size_t start = off_;
    if (peek() == '-') advance();
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return errorAt(v.Pos, "expected digits after \"-\"");
    bool hex = false;
    // Hex is HCL only and takes no fraction or exponent; in JSON, 0x1 stops after the 0 and the
    // "x" then fails the trailing-character check.
    if (!json_ && peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      hex = true;
      advance();
      advance();
      if (!std::isxdigit(static_cast<unsigned char>(peek()))) return errorAt(v.Pos, "expected hexadecimal digits after \"0x\"");
      while (std::isxdigit(static_cast<unsigned char>(peek()))) advance();
    } else {
      while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    bool integral = true;
    if (!hex && peek() == '.') {
      integral = false;
      advance();
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return errorAt(pos(), "expected digits after \".\"");
      while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    if (!hex && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      if (!std::isdigit(static_cast<unsigned char>(peek()))) return errorAt(pos(), "expected digits in the exponent");
      while (std::isdigit(static_cast<unsigned char>(peek()))) advance();
    }
    // A letter, digit, "-" or "." right after the token makes it invalid, so 12ab and 1.2.3 are
    // refused rather than split.
    if (isIdentChar(static_cast<unsigned char>(peek()))) {
      return errorAt(v.Pos, "invalid number");
    }
    v.Text = std::string(text_.substr(start, off_ - start));
    const char* b = v.Text.data();
    const char* e = b + v.Text.size();
    if (hex) {
      bool neg = *b == '-';
      // from_chars reads only the digits after "0x" or "-0x".
      const char* digits = b + (neg ? 3 : 2);
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits, e, u, 16);
      // A negative value may reach 2^63, because -0x8000000000000000 is INT64_MIN, produced by 0 -
      // u.
      if (ec == std::errc{} && p == e &&
          u <= (neg ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX))) {
        v.IsInt = true;
        v.Int = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
      }
      v.Float = neg ? -static_cast<double>(u) : static_cast<double>(u);
      // When the digits do not fit, strtod reads the whole hex text itself, prefix and sign
      // included.
      if (!v.IsInt) v.Float = std::strtod(v.Text.c_str(), nullptr);
      return std::move(v);
    }
    // An integer beyond int64, such as 9223372036854775808, stays a Number with IsInt false and
    // Int 0, so AsInt refuses it while AsFloat gives about 9.22e18.
    if (integral) {
      auto [p, ec] = std::from_chars(b, e, v.Int);
      v.IsInt = ec == std::errc{} && p == e;
      if (!v.IsInt) v.Int = 0;
    }
    auto [p, ec] = std::from_chars(b, e, v.Float);
    // On a range error the value is set to infinity with the token's sign.
    if (ec == std::errc::result_out_of_range) {
      v.Float = *b == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    (void)p;
    return std::move(v);
  }

  // `<<EOF` ... `EOF`: the lines between, each with its line feed. `<<-EOF` also takes the
  // indentation common to all lines away. The closing word may be indented.
  Result<Value> heredoc(Value& v) {
    v.Type = Kind::String;
    advance();
    advance();
    bool indented = false;
    if (peek() == '-') {
      indented = true;
      advance();
    }
    std::size_t start = off_;
    while (!atEnd() && isIdentChar(static_cast<unsigned char>(peek()))) advance();
    std::string_view anchor = text_.substr(start, off_ - start);
    if (anchor.empty()) return errorAt(v.Pos, "expected a word after \"<<\"");
    // A CRLF after the word is accepted.
    if (peek() == '\r') advance();
    if (peek() != '\n') return errorAt(pos(), "expected a line end after the heredoc word");
    advance();
    std::vector<std::string_view> lines;
    for (;;) {
      // The error points at the "<<" when the text runs out before the closing word.
      if (atEnd()) return errorAt(v.Pos, fmt::format("heredoc not terminated: no line \"{}\"", anchor));
      std::size_t lineStart = off_;
      while (!atEnd() && peek() != '\n') advance();
      std::string_view line = text_.substr(lineStart, off_ - lineStart);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
      // The closing line may be indented but must otherwise equal the word exactly; parsing
      // resumes at its line feed.
      if (trimmed == anchor) break;  // the closing line; what follows it is ordinary text
      lines.push_back(line);
      advance();  // the line feed (at the end, a missing closing line is caught above)
    }
    std::size_t strip = 0;
    // For <<-, the shortest leading run of spaces and tabs among non-blank lines is removed from
    // every line: lines with 4 and 2 leading spaces each lose 2.
    if (indented) {
      strip = std::string_view::npos;
      for (auto line : lines) {
        std::size_t n = 0;
        while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
        if (n == line.size()) continue;  // blank lines do not count
        strip = std::min(strip, n);
      }
      // No non-blank line at all: nothing is stripped.
      if (strip == std::string_view::npos) strip = 0;
    }
    for (auto line : lines) {
      // min keeps substr in range for blank lines shorter than strip.
      v.Text += line.substr(std::min(strip, line.size()));
      v.Text += '\n';
    }
    return std::move(v);
  }
};

// Extends labels with each nested member's key and labels until there are want of them, and
// records each object reached at that depth as a Block. Lists are walked element by element, so
// blocks repeated as a JSON array are collected too.
Result<void> collectBlocks(const Value& v, std::vector<std::string>& labels, std::size_t want,
                           Position pos, std::vector<Block>& out) {
  if (v.Type == Kind::List) {
    for (const auto& elem : v.List) {
      if (auto err = collectBlocks(elem, labels, want, elem.Pos, out); !err) return err;
    }
    return {};
  }
  if (v.Type != Kind::Object) return errorAt(v.Pos, fmt::format("expected a block, got {}", kindName(v.Type)));
  if (labels.size() == want) {
    // The Block points into v, so the parsed tree must outlive the result.
    out.push_back(Block{labels, &v, pos});
    return {};
  }
  for (const auto& m : v.Members) {
    std::size_t before = labels.size();
    labels.push_back(m.Key);
    labels.insert(labels.end(), m.Labels.begin(), m.Labels.end());
    // A member whose labels exceed the remaining slots is an error at its key.
    if (labels.size() > want) {
      return errorAt(m.KeyPos, fmt::format("block has {} labels, expected {}", labels.size(), want));
    }
    auto done = collectBlocks(m.Val, labels, want, m.KeyPos, out);
    // Restored before the result is checked, so each sibling starts from the same prefix.
    labels.resize(before);
    if (!done) return done;
  }
  return {};
}

}  // namespace

// Compares byte by byte with std::tolower, so under the default C locale only A to Z fold and
// other bytes must match exactly.
bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Searches from the end, so when a key appears twice the later member wins; non-objects and
// missing keys give null.
const Value* Value::Find(std::string_view key) const {
  if (Type != Kind::Object) return nullptr;
  for (auto it = Members.rbegin(); it != Members.rend(); ++it) {
    if (KeyEquals(it->Key, key)) return &it->Val;
  }
  return nullptr;
}

// The first non-blank character picks the syntax: "{" means JSON. An HCL document therefore cannot
// begin with a brace, and empty or blank text parses as an empty HCL object.
Result<Value> Parse(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  bool json = first != std::string_view::npos && text[first] == '{';
  return Parser(text, json).Document();
}

// Only members whose key matches case-insensitively are read. Example: with labelCount 1, HCL
// `service "web" {}` gives one Block labelled web directly, and JSON {"service": {"web": {}}}
// gives the same through collectBlocks.
Result<std::vector<Block>> Blocks(const Value& obj, std::string_view key, std::size_t labelCount) {
  std::vector<Block> out;
  if (obj.Type != Kind::Object) return errorAt(obj.Pos, fmt::format("expected an object, got {}", kindName(obj.Type)));
  for (const auto& m : obj.Members) {
    if (!KeyEquals(m.Key, key)) continue;
    std::vector<std::string> labels = m.Labels;
    if (labels.size() > labelCount) {
      return errorAt(m.KeyPos, fmt::format("block has {} labels, expected {}", labels.size(), labelCount));
    }
    if (auto err = collectBlocks(m.Val, labels, labelCount, m.KeyPos, out); !err) return err.error();
  }
  return out;
}

Result<std::string> AsString(const Value& v) {
  if (v.Type != Kind::String) return errorAt(v.Pos, fmt::format("expected a string, got {}", kindName(v.Type)));
  return v.Text;
}

Result<std::int64_t> AsInt(const Value& v) {
  if (v.Type != Kind::Number) return errorAt(v.Pos, fmt::format("expected an integer, got {}", kindName(v.Type)));
  // A fraction, an exponent or a value beyond int64 is refused with the source text, e.g.
  // "expected an integer, got 1.5".
  if (!v.IsInt) return errorAt(v.Pos, fmt::format("expected an integer, got {}", v.Text));
  return v.Int;
}

Result<double> AsFloat(const Value& v) {
  if (v.Type != Kind::Number) return errorAt(v.Pos, fmt::format("expected a number, got {}", kindName(v.Type)));
  // Integers are accepted too, as their double value.
  return v.Float;
}

Result<bool> AsBool(const Value& v) {
  if (v.Type != Kind::Bool) return errorAt(v.Pos, fmt::format("expected a boolean, got {}", kindName(v.Type)));
  return v.Bool;
}

// Fails at the first element that is not a string, with that element's position; an empty list
// gives an empty vector.
Result<std::vector<std::string>> AsStringList(const Value& v) {
  if (v.Type != Kind::List) return errorAt(v.Pos, fmt::format("expected a list of strings, got {}", kindName(v.Type)));
  std::vector<std::string> out;
  out.reserve(v.List.size());
  for (const auto& elem : v.List) {
    auto s = AsString(elem);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace lumora::util::hcl
