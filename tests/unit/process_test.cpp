/*
 * Tests the process helpers that end a process or may do so, by running them in a forked child and
 * reading its wait status in the parent. A plain pipe stands in for the reader of the written
 * line.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/process.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace pb {
namespace {

// How a forked child running `body` ended: its wait status.
template <class Body>
int statusOfChild(Body body) {
  const pid_t child = ::fork();
  // The child must not return into the test runner, so a body that comes back ends in _exit(0),
  // which skips exit handlers and buffered output inherited from the parent.
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(Process, IdAndExit) {
  EXPECT_EQ(currentProcessId(), static_cast<ProcessId>(::getpid()));
  const int status = statusOfChild([] { exitNow(7); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Process, WriteLineOnceSendsTheLineInOnePiece) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 4001 bytes fit in a pipe, so the write cannot block although nobody reads yet.
  const std::string line = std::string(4000, 'x') + "\n";
  writeLineOnce(fds[1], line);
  // One byte of spare room would show anything written beyond the line.
  std::string got(line.size() + 1, '\0');
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  EXPECT_EQ(n, static_cast<ssize_t>(line.size()));
  ::close(fds[0]);
  ::close(fds[1]);
}

// A reader that has gone ends the writer by SIGPIPE, though the signal was
// ignored (as the helper does for its sockets) or blocked; other failures do not.
TEST(Process, WriteLineOnceDiesWhenTheReaderHasGone) {
  struct Case {
    const char* name;
    bool closeReader;
    bool block;
    bool diesBySigpipe;
  } cases[] = {
      {"reader gone, SIGPIPE ignored", true, false, true},
      {"reader gone, SIGPIPE blocked", true, true, true},
      {"closed descriptor is only ignored", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = statusOfChild([&] {
      ::signal(SIGPIPE, SIG_IGN);
      if (c.block) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      int fds[2];
      // Exit status 2 fails both kinds of case, which expect a signal or status 0.
      if (::pipe(fds) != 0) ::_exit(2);
      if (c.closeReader) {
        ::close(fds[0]);
        writeLineOnce(fds[1], "line\n");
      } else {
        ::close(fds[1]);
        writeLineOnce(fds[1], "line\n");
      }
    });
    if (c.diesBySigpipe) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
}  // namespace pb
