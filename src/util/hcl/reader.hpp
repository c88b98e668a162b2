// The HCL reader: parses HCL text, or its JSON form, into a generic ordered tree that decoders of
// records walk with the helpers below. It throws nothing: every failure is an Error whose message
// starts with the position, "At line:column: ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace lumora::util::hcl {

// 1-based line and column (columns count bytes); 0:0 when unknown.
struct Position {
  int Line = 0;
  int Column = 0;
};

enum class Kind { Null, Bool, Number, String, List, Object };

struct Member;

struct Value {
  Kind Type = Kind::Null;
  Position Pos;
  bool Bool = false;
  // String: the text with its escapes undone. Number: the literal as written ("-1.5e3").
  std::string Text;
  bool IsInt = false;     // Number without fraction or exponent that fits an int64
  std::int64_t Int = 0;   // valid when IsInt
  double Float = 0;       // every Number
  std::vector<Value> List;
  // Object: members in file order; repeated keys and repeated blocks are all kept.
  std::vector<Member> Members;

  // The last member whose key equals key without regard to letter case (a later entry overrides
  // an earlier one, as in a JSON object); nullptr when there is none or this is not an object.
  const Value* Find(std::string_view key) const;
};

// One entry of an object. An assignment `key = value` has no labels. A block `key "l1" "l2" { ... }`
// has its labels here and its body as the value; use Blocks() to read blocks uniformly from HCL and
// from the JSON form, where labels are nested object keys.
struct Member {
  std::string Key;
  std::vector<std::string> Labels;
  Value Val;
  Position KeyPos;
};

// Nesting deeper than this (lists, objects, labels) is refused instead of exhausting the stack.
inline constexpr int MaxNestingDepth = 1000;

// Parses a whole document. Text whose first non-blank character is "{" is read as JSON; anything
// else, the empty text included, as HCL. The result is always an Object.
Result<Value> Parse(std::string_view text);

// A block of one key with exactly the asked number of labels, and its body.
struct Block {
  std::vector<std::string> Labels;
  const Value* Body = nullptr;  // an Object, owned by the tree given to Blocks
  Position Pos;
};

// Every block under key (matched without regard to letter case) of obj, in file order, with
// labelCount labels each. Missing labels are taken from nested object keys, the way the JSON form
// writes them ({"cluster": {"a": {...}}} or {"cluster": [{"a": {...}}]}); a list of objects gives
// one block per element. An error names the position where the shape does not fit.
Result<std::vector<Block>> Blocks(const Value& obj, std::string_view key, std::size_t labelCount);

// Typed reads with positioned errors, e.g. "At 3:7: expected a string, got a number". Strict: a
// string never becomes a number or a switch.
Result<std::string> AsString(const Value& v);
Result<std::int64_t> AsInt(const Value& v);
Result<double> AsFloat(const Value& v);
Result<bool> AsBool(const Value& v);
Result<std::vector<std::string>> AsStringList(const Value& v);

// Keys compared the way the decoders match fields: ASCII letters without regard to case.
bool KeyEquals(std::string_view a, std::string_view b);

}  // namespace lumora::util::hcl
