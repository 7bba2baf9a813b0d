/*
 * Checks the server's decisions that need no socket: how long to wait after a failed accept, which
 * accept errors are worth retrying, and which I/O driver an environment value selects. The driver
 * tests pass the table of driver names explicitly, so both the Linux and the portable rules run in
 * whichever build compiles them.
 */
#include "front/http/server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <span>

#include "front/http/driver_choice.h"

namespace pb::http {
namespace {

// Each delay is fed back in as the previous one. After 640 ms doubling would give 1280, so the cap
// of 1000 applies and then holds.
TEST(AcceptBackOff, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<std::string> shown;
  int64_t delay = 0;
  for (int i = 0; i < 10; ++i) {
    delay = nextAcceptDelayMillis(delay);
    shown.push_back(formatDelay(delay));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                                             "1s", "1s"}));
  EXPECT_EQ(nextAcceptDelayMillis(0), 5);  // after a successful accept
  EXPECT_EQ(formatDelay(1500), "1.5s");
}

TEST(AcceptBackOff, TellsTemporaryFailures) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ETIMEDOUT})
    EXPECT_TRUE(isTemporaryAcceptError(err)) << err;
  // These errors point at the descriptor or at permissions, which waiting does not cure.
  for (int err : {EBADF, EINVAL, ENOTSOCK, EPERM}) EXPECT_FALSE(isTemporaryAcceptError(err)) << err;
}

TEST(IoMode, ChosenFromTheEnvironment) {
  struct Case {
    const char* value;
    IoMode want;
    bool complains;
  };
  // Unset and empty both mean the default, without a complaint. Names must match exactly, so a
  // capital letter or a trailing space draws a complaint and the default is used.
  const Case onLinux[] = {
      {nullptr, IoMode::Ring, false},  {"", IoMode::Ring, false},     {"ring", IoMode::Ring, false},
      {"plain", IoMode::Plain, false}, {"Plain", IoMode::Ring, true}, {"uring", IoMode::Ring, true},
      {"asio", IoMode::Asio, false},   {"ASIO", IoMode::Ring, true},  {"asio ", IoMode::Ring, true},
  };
  // The portable build has the Asio driver alone: the epoll driver's names are unknown there.
  const Case portable[] = {
      {nullptr, IoMode::Asio, false}, {"", IoMode::Asio, false},     {"asio", IoMode::Asio, false},
      {"ring", IoMode::Asio, true},   {"plain", IoMode::Asio, true}, {"ASIO", IoMode::Asio, true},
  };
  struct Build {
    const char* name;
    const DriverNames& drivers;
    std::span<const Case> cases;
    const char* complaint;  // for "fast"
  } builds[] = {
      {"linux", linuxDriverNames(), onLinux,
       "PAGEBRIDGE_IO: unknown value \"fast\" (plain, ring or asio); using ring"},
      {"portable", portableDriverNames(), portable,
       "PAGEBRIDGE_IO: unknown value \"fast\" (asio); using asio"},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    for (const Case& c : b.cases) {
      SCOPED_TRACE(c.value ? c.value : "unset");
      // Fresh for each case, so a complaint left by an earlier value cannot be mistaken for this
      // one's.
      std::string complaint;
      EXPECT_EQ(ioModeFromEnvironment(c.value, b.drivers, &complaint), c.want);
      EXPECT_EQ(!complaint.empty(), c.complains);
    }
    std::string complaint;
    ioModeFromEnvironment("fast", b.drivers, &complaint);
    EXPECT_EQ(complaint, b.complaint);
  }
  // The environment's value is read against this build's own drivers.
  std::string complaint;
  EXPECT_EQ(ioModeFromEnvironment("plain", &complaint),
            ioModeFromEnvironment("plain", builtDriverNames(), &complaint));
  // Compares addresses: the build must hand out the very same table, not an equal copy.
  EXPECT_EQ(&builtDriverNames(), PB_PORTABLE_BUILD ? &portableDriverNames() : &linuxDriverNames());
}

}  // namespace
}  // namespace pb::http
