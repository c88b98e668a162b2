// A loopback port that nothing listens on right now: the kernel's choice for an ephemeral bind,
// released at once, for a server under test to take.
#pragma once

namespace lumora::testing {

int FreeLoopbackPort();

}  // namespace lumora::testing
