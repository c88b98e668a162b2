// splice(2) and sendfile(2) into a socket have no MSG_NOSIGNAL: a peer that has gone raises
// SIGPIPE, whose default effect ends the process.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>

namespace lumora::server::http {

// Makes the call with SIGPIPE blocked on this thread; a SIGPIPE it raised is taken before the mask
// is restored, so a SIGPIPE sent to the process keeps its default effect. errno is the call's.
// The signal is looked for whatever the result: a call that moved some bytes before the peer went
// reports the count, not EPIPE, yet has raised it.
template <class Call>
ssize_t WithoutSigpipe(Call call) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t result = call();
  const int err = errno;
  const timespec now{};
  while (sigtimedwait(&pipeOnly, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return result;
}

}  // namespace lumora::server::http
