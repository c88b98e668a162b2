// Combine: folds several optional errors into one, for checks that report every failure at once.
#pragma once

#include <optional>
#include <vector>

#include "util/error.hpp"

namespace lumora::util {

// Absent errors are dropped. None left: no error; one: that error itself (so Is still matches it);
// several: a new error whose message is theirs, in order, joined by line feeds.
std::optional<Error> Combine(const std::vector<std::optional<Error>>& errors);

}  // namespace lumora::util
