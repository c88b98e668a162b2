/*
 * Masks each member in turn, in the set's sorted order, replacing every non-overlapping occurrence
 * left to right; later members search text already masked by earlier ones.
 */
#include "io/sensitive_data_filter.hpp"

namespace lumora::io {

std::string SensitiveDataFilter::Hide(std::string_view text) const {
  std::string out(text);
  for (const auto& member : members_) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(member, from)) != std::string::npos; from = at + member.size()) {
      next.append(out, from, at - from);
      next.append(Mask);
    }
    if (from == 0) continue;
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

}  // namespace lumora::io
