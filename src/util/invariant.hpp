// A process-wide assertion hook. A checking build (LUMORA_CHECKED) stops with the message when the
// condition is false; a release build ignores it. Tests may replace the hook.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace lumora::util {

using InvariantHook = std::function<void(bool condition, const std::string& message)>;

// Replaces the hook; gives back the previous one.
InvariantHook SetInvariantHook(InvariantHook hook);
void callInvariantHook(bool condition, const std::string& message);

template <class... A>
void Invariant(bool condition, fmt::format_string<A...> message, A&&... args) {
  callInvariantHook(condition, condition ? std::string() : fmt::format(message, std::forward<A>(args)...));
}

}  // namespace lumora::util
