// A table result: rows of cells drawn with ASCII borders, columns aligned left, no wrapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "io/output/formatter.hpp"

namespace lumora::io::output {

// Columns a terminal uses for text: wide East Asian characters take two, colour sequences
// (ESC [ ... m) and other zero-width marks none. Invalid UTF-8 counts one per byte.
std::size_t DisplayWidth(std::string_view text);

class TableFormatter final : public Formatter {
 public:
  void Append(std::vector<std::string> row);
  // ErrEmptyTable without rows (whatever the format), ErrUnsupportedFormat unless pretty.
  Result<std::string> Format(output::Format f) override;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::string out_;
};

// Kept for callers written against the constructor function.
inline TableFormatter NewTableFormatter() { return TableFormatter{}; }

}  // namespace lumora::io::output
