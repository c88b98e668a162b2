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
template <class Call>
ssize_t WithoutSigpipe(Call call) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t result = call();
  const int err = errno;
  if (result < 0 && err == EPIPE) {
    const timespec now{};
    while (sigtimedwait(&pipeOnly, nullptr, &now) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return result;
}

}  // namespace lumora::server::http
