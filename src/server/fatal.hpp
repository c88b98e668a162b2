// Fatal: the end of the process for a broken start-up invariant (a metric registered twice, an
// index template that does not render).
#pragma once

#include "util/error.hpp"

namespace lumora::server {

[[noreturn]] void Fatal(const Error& err);

}  // namespace lumora::server
