// Stop signals, waits they cut short, and threads that take no signals.
#include <gtest/gtest.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace pb {
namespace {

volatile sig_atomic_t caught = 0;
void onStop(int sig) {
  caught = sig;
}

// Each stop signal runs the handler and ends a sleep under way on the thread
// that takes it; the sleep otherwise lasts until its deadline. In a child, so
// that the test runner's own signal handling stays as it was.
TEST(Signals, StopSignalsRunTheHandlerAndEndASleep) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      onStopSignals(onStop);
      const pthread_t sleeper = ::pthread_self();
      std::thread([sig, sleeper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::pthread_kill(sleeper, sig);
      }).detach();
      const int64_t start = systemClock().monotonicNanos();
      sleepUntilSignalOr(start + 20 * kNanosPerSecond);
      const bool cutShort = systemClock().monotonicNanos() - start < 10 * kNanosPerSecond;
      ::_exit(caught == sig && cutShort ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Without a signal the sleep lasts until the deadline, and a past deadline returns at once.
  const int64_t start = systemClock().monotonicNanos();
  sleepUntilSignalOr(start + 30 * 1000000);
  EXPECT_GE(systemClock().monotonicNanos() - start, 30 * 1000000);
  sleepUntilSignalOr(start - kNanosPerSecond);
}

// The system sleeper (periodic tasks) is not cut short by a signal whose
// handler returns: it sleeps on to its deadline.
TEST(Signals, SystemSleeperSleepsThroughThem) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    onStopSignals(onStop);
    const pthread_t sleeper = ::pthread_self();
    std::thread([sleeper] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(sleeper, SIGHUP);
    }).detach();
    const int64_t start = systemClock().monotonicNanos();
    const int64_t span = 300 * 1000000;
    systemSleeper().sleepUntil(start + span);
    const bool sleptThrough = systemClock().monotonicNanos() - start >= span;
    ::_exit(caught == SIGHUP && sleptThrough ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signals, DescribesASignal) {
  EXPECT_EQ(signalDescription(SIGTERM), ::strsignal(SIGTERM));
  EXPECT_EQ(signalDescription(SIGKILL), "Killed");
}

// A write to a pipe whose reader has gone fails instead of ending the process.
TEST(Signals, BrokenPipeIsAnErrorOnceIgnored) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ignoreBrokenPipe();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    ::_exit(::write(fds[1], "x", 1) < 0 && errno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every signal blocked from the thread's start; the caller's mask as it was.
TEST(Signals, ThreadTakesNoSignals) {
  sigset_t before, inThread, after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::thread t =
      startThreadTakingNoSignals([&inThread] { ::pthread_sigmask(SIG_SETMASK, nullptr, &inThread); });
  t.join();
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(sigismember(&inThread, sig), 1);
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
  }
}

// Linux's own: POSIX has no way to name a thread.
TEST(Signals, ThreadCarriesItsName) {
  char name[32] = {};
  std::promise<void> named;
  std::thread t = startThreadTakingNoSignals(
      [&name, done = named.get_future().share()] {
        done.wait();
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
      },
      "pb-test-thread");
  named.set_value();  // the name is given once the thread exists
  t.join();
  EXPECT_STREQ(name, "pb-test-thread");
}

}  // namespace
}  // namespace pb
