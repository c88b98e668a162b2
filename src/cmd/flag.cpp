/*
 * Parses command-line flags. FlagSet::Parse walks the arguments, keeps plain words in order and
 * sends each flag's value text through set, which adds the flag's display name to any error. The
 * value types convert that text: strings are stored as given, ints and counts go through
 * parseInteger, and bools accept a fixed set of spellings.
 */
#include "cmd/flag.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace lumora::cmd {
namespace {

// Base 10, or 0x/0o/0b/0 prefixed like the numbers users paste from elsewhere.
Result<long long> parseInteger(const std::string& text) {
  // The sign is stripped before the base prefix is read, so "-0x10" gives -16.
  std::string digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.erase(0, 2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.erase(0, 1);
  }
  const auto invalid = [&] { return Error::Plain(fmt::format("parsing {:?}: invalid syntax", text)); };
  if (digits.empty()) return invalid();
  for (char c : digits) {
    // Every character is checked against the base before strtoull sees it, so spaces, a second
    // sign or stray prefixes are rejected. Non-hex characters map to 99, and "08" fails because 8
    // is not an octal digit.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return invalid();
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  // The limit is INT_MAX, one higher for negatives: "-2147483648" parses, "2147483648" is out of
  // range. ERANGE covers values beyond unsigned long long.
  if (errno == ERANGE || magnitude > static_cast<unsigned long long>(INT_MAX) + (negative ? 1 : 0))
    return Error::Plain(fmt::format("parsing {:?}: value out of range", text));
  return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
}

// The name help and errors give a flag: "-c, --config" or "--host".
std::string displayName(const Flag& f) {
  return f.Shorthand ? fmt::format("-{}, --{}", f.Shorthand, f.Name) : "--" + f.Name;
}

}  // namespace

Result<void> StringValue::Set(const std::string& text) {
  target_ = text;
  return {};
}

Result<void> IntValue::Set(const std::string& text) {
  auto n = parseInteger(text);
  if (!n) return n.error();
  // parseInteger's range check keeps the result within int.
  target_ = static_cast<int>(*n);
  return {};
}

Result<void> CountValue::Set(const std::string& text) {
  // The text "+1" increments the count and stops at INT_MAX. Any other text sets the count
  // outright.
  if (text == "+1") {
    if (target_ < INT_MAX) ++target_;
    return {};
  }
  auto n = parseInteger(text);
  if (!n) return n.error();
  target_ = static_cast<int>(*n);
  return {};
}

Result<void> BoolValue::Set(const std::string& text) {
  // Only these spellings are accepted. Anything else, "yes" included, is a syntax error.
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) {
      target_ = true;
      return {};
    }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) {
      target_ = false;
      return {};
    }
  return Error::Plain(fmt::format("parsing {:?}: invalid syntax", text));
}

const Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.Name == name) return &f;
  return nullptr;
}

const Flag* FlagSet::FindShort(char shorthand) const {
  for (const auto& f : flags_)
    if (f.Shorthand != 0 && f.Shorthand == shorthand) return &f;
  return nullptr;
}

Result<void> FlagSet::set(const Flag& f, const std::string& value) const {
  auto done = f.Value->Set(value);
  if (!done)
    return Error::Plain(fmt::format("invalid argument {:?} for {:?} flag: {}", value, displayName(f),
                                    done.error().Message()));
  return {};
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) const {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words and flags may be interleaved. Words keep their order.
    if (arg.size() < 2 || arg[0] != '-') {  // a word, or "-" alone
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after "--" is a word, even if it starts with '-'.
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg[1] == '-') {
      const std::string body = arg.substr(2);
      // Rejects "---x" and "--=v". A bare "--" was handled above.
      if (body.empty() || body[0] == '-' || body[0] == '=')
        return Error::Plain("bad flag syntax: " + arg);
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      const Flag* f = Find(name);
      if (!f) return Error::Plain("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (!f->TakesValue()) {
        value = f->Value->NoValueDefault();
      } else if (i + 1 < args.size()) {
        // Takes the next argument as the value, even if it starts with '-'.
        value = args[++i];
      } else {
        return Error::Plain("flag needs an argument: " + arg);
      }
      if (auto done = set(*f, value); !done) return done.error();
      continue;
    }
    // One or more shorthands: "-v", "-vv", "-cFILE", "-c=FILE", "-c FILE".
    std::string shorts = arg.substr(1);
    while (!shorts.empty()) {
      const char c = shorts[0];
      const Flag* f = FindShort(c);
      if (!f) return Error::Plain(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
      std::string value;
      std::string rest = shorts.substr(1);
      // "-c=FILE" needs at least one character after '='.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (!f->TakesValue()) {
        value = f->Value->NoValueDefault();
      } else if (shorts.size() > 1) {
        value = rest;
        rest.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Error::Plain(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
      }
      if (auto done = set(*f, value); !done) return done.error();
      shorts = rest;
    }
  }
  return words;
}

}  // namespace lumora::cmd
