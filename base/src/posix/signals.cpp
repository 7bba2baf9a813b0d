#include <pagebridge/base/signals.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "posix/flavour.h"

namespace pb {

void onStopSignals(void (*handler)(int)) {
  struct sigaction stop {};
  stop.sa_handler = handler;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the call the signal lands in returns, and the caller sees the stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::string signalDescription(int signal) {
  const char* text = ::strsignal(signal);
  return text != nullptr ? text : "signal " + std::to_string(signal);
}

std::thread startThreadTakingNoSignals(std::function<void()> body, const char* name) {
  // The new thread inherits the mask in force while it is made: it never runs
  // a moment with signals open.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread(std::move(body));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (name != nullptr && *name != '\0') flavour::nameThread(thread, name);
  return thread;
}

}  // namespace pb
