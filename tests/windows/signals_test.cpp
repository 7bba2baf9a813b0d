// Signals on Windows: the descriptions of the stops that console control
// events stand for, a sleep that a stop cuts short, and threads that run their body.
#include <gtest/gtest.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

namespace pb {
namespace {

TEST(WindowsSignals, Descriptions) {
  EXPECT_EQ(signalDescription(SIGINT), "Interrupt");
  EXPECT_EQ(signalDescription(SIGTERM), "Terminated");
  EXPECT_EQ(signalDescription(77), "signal 77");
}

TEST(WindowsSignals, SleepLastsUntilItsDeadline) {
  const int64_t deadline = systemClock().monotonicNanos() + 30 * (kNanosPerSecond / 1000);
  sleepUntilSignalOr(deadline);
  EXPECT_GE(systemClock().monotonicNanos(), deadline);
  // A deadline already passed returns at once.
  sleepUntilSignalOr(0);
}

std::atomic<int> stopsSeen{0};

void onStop(int signal) {
  stopsSeen.store(signal);
}

// Ctrl-C to the console's process group reaches the handler as SIGINT and ends
// the sleep long before its deadline. Wine gives a process run from a test no
// console, so this runs only on Windows.
TEST(WindowsSignals, ControlEventEndsTheSleep) {
  onStopSignals(onStop);
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    std::cout << "[   NOTE   ] no console to send Ctrl-C to: not tried\n";
    return;
  }
  const int64_t deadline = systemClock().monotonicNanos() + 60 * kNanosPerSecond;
  sleepUntilSignalOr(deadline);
  EXPECT_EQ(stopsSeen.load(), SIGINT);
  EXPECT_LT(systemClock().monotonicNanos(), deadline);
}

TEST(WindowsSignals, ThreadRunsItsBody) {
  std::atomic<bool> ran{false};
  std::thread t = startThreadTakingNoSignals([&] { ran = true; }, "pb-test");
  t.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace pb
