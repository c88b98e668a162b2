// Command-line flags: the value interface the parser fills, the built-in value types (text,
// integer, count, switch), an adapter for our own value types, and parsing one argument list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace lumora::cmd {

// What the parser asks of a flag's value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Result<void> Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // The placeholder that help shows after the flag's name ("string", "int", "FILE_PATH").
  virtual std::string Type() const = 0;
  // The text a flag given without a value is set with ("+1" for a count, "true" for a switch);
  // empty when the flag needs a value.
  virtual std::string NoValueDefault() const { return ""; }
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  Result<void> Set(const std::string& text) override;
  std::string String() const override { return target_; }
  std::string Type() const override { return "string"; }

 private:
  std::string& target_;
};

// A decimal integer (or 0x/0 prefixed hexadecimal/octal).
class IntValue final : public FlagValue {
 public:
  explicit IntValue(int& target) : target_(target) {}
  Result<void> Set(const std::string& text) override;
  std::string String() const override { return std::to_string(target_); }
  std::string Type() const override { return "int"; }

 private:
  int& target_;
};

// Adds one per occurrence without a value (-v, -vv); "--name=5" sets it to 5.
class CountValue final : public FlagValue {
 public:
  explicit CountValue(int& target) : target_(target) {}
  Result<void> Set(const std::string& text) override;
  std::string String() const override { return std::to_string(target_); }
  std::string Type() const override { return "count"; }
  std::string NoValueDefault() const override { return "+1"; }

 private:
  int& target_;
};

// A switch: given alone it is true; "--name=false" turns it off.
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  Result<void> Set(const std::string& text) override;
  std::string String() const override { return target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  std::string NoValueDefault() const override { return "true"; }

 private:
  bool& target_;
};

// Any type of ours with Set(text) -> Result<void>, String() and a static Type().
template <class T>
class ValueOf final : public FlagValue {
 public:
  explicit ValueOf(T& target) : target_(target) {}
  Result<void> Set(const std::string& text) override { return target_.Set(text); }
  std::string String() const override { return std::string(target_.String()); }
  std::string Type() const override { return T::Type(); }

 private:
  T& target_;
};

struct Flag {
  std::string Name;     // long name, without "--"
  char Shorthand = 0;   // 0: none
  std::string Usage;    // help text
  std::shared_ptr<FlagValue> Value;

  bool TakesValue() const { return Value->NoValueDefault().empty(); }
};

// The flags a command accepts, in the order they were added.
class FlagSet {
 public:
  void Add(Flag f) { flags_.push_back(std::move(f)); }
  const Flag* Find(std::string_view name) const;
  const Flag* FindShort(char shorthand) const;
  const std::vector<Flag>& All() const { return flags_; }
  bool Empty() const { return flags_.empty(); }

  // Sets the flags named in args; gives the other words (everything after "--" among them).
  // Errors read as users expect: "unknown flag: --x", "flag needs an argument: --host",
  // "invalid argument \"v\" for \"-c, --config\" flag: <why>".
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args) const;

 private:
  Result<void> set(const Flag& f, const std::string& value) const;
  std::vector<Flag> flags_;
};

}  // namespace lumora::cmd
