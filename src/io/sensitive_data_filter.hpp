// A set of strings that are masked as "*****" wherever they appear in a text.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace lumora::io {

class SensitiveDataFilter {
 public:
  static constexpr std::string_view Mask = "*****";

  // Adds each non-empty string; empty strings are skipped.
  template <class Range>
  void Add(const Range& strings) {
    for (const auto& s : strings) addOne(std::string_view(s));
  }
  void Add(std::initializer_list<std::string_view> strings) {
    for (auto s : strings) addOne(s);
  }
  std::string Hide(std::string_view text) const;
  bool Empty() const { return members_.empty(); }

 private:
  void addOne(std::string_view s) {
    if (!s.empty()) members_.emplace(s);
  }
  std::set<std::string, std::less<>> members_;
};

}  // namespace lumora::io
