// A logger that keeps every line it is given, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io/logger.hpp"

namespace lumora::testing {

class LinesLog final : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void WriteLogLine(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The first line of each entry (a message without its stack), each ended by "\n".
  std::string Summary() {
    std::string out;
    for (const auto& l : Lines()) out += l.substr(0, l.find('\n')) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumora::testing
