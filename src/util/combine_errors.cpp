/*
 * Collects pointers to the present errors, then returns nothing, a copy of the lone one, or a
 * fresh New error built from their Message texts.
 */
#include "util/combine_errors.hpp"

#include <string>

namespace lumora::util {

std::optional<Error> Combine(const std::vector<std::optional<Error>>& errors) {
  std::vector<const Error*> present;
  for (const auto& e : errors) {
    if (e) present.push_back(&*e);
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return *present.front();
  std::string message;
  for (const Error* e : present) {
    if (!message.empty()) message += '\n';
    message += e->Message();
  }
  return Error::New(std::move(message));
}

}  // namespace lumora::util
