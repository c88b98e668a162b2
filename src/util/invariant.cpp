/*
 * Holds the one process-wide invariant hook behind hookMu. A call copies the hook under the lock
 * and runs it only after releasing it, so a hook may itself call SetInvariantHook without
 * blocking.
 */
#include "util/invariant.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lumora::util {
namespace {

void defaultHook(bool condition, const std::string& message) {
#ifdef LUMORA_CHECKED
  if (!condition) {
    std::fprintf(stderr, "Violated invariant: %s\n", message.c_str());
    std::abort();
  }
#else
  (void)condition;
  (void)message;
#endif
}

std::mutex hookMu;
InvariantHook& hook() {
  static InvariantHook h = defaultHook;
  return h;
}

}  // namespace

InvariantHook SetInvariantHook(InvariantHook h) {
  std::lock_guard lock(hookMu);
  auto old = std::move(hook());
  // An empty hook restores the default, so there is always a hook to call.
  hook() = h ? std::move(h) : InvariantHook(defaultHook);
  return old;
}

void callInvariantHook(bool condition, const std::string& message) {
  // The copy is run outside the lock so that a slow or aborting hook never holds hookMu.
  InvariantHook h;
  {
    std::lock_guard lock(hookMu);
    h = hook();
  }
  h(condition, message);
}

}  // namespace lumora::util
