// Windows has no signals to end a process: the console's control events stand
// for them (Ctrl-C for SIGINT; Ctrl-Break, the console closing, log-off and
// shut-down for SIGTERM), and the handler runs on a thread the system starts.
// A wait that such an event should end is a wait on a condition that the
// event's handler notifies.
#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "wide.h"

namespace pb {
namespace {

std::atomic<void (*)(int)> stopHandler{nullptr};

// Counts the handlers run, so that a sleep knows one ran while it waited.
std::mutex stopMutex;
std::condition_variable stopped;
uint64_t stopCount = 0;

BOOL WINAPI onControlEvent(DWORD event) {
  void (*handler)(int) = stopHandler.load();
  if (handler == nullptr) return FALSE;
  handler(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  {
    const std::lock_guard<std::mutex> lock(stopMutex);
    ++stopCount;
  }
  stopped.notify_all();
  // Handled: the process ends by its own stop, not by the system's default.
  return TRUE;
}

}  // namespace

void onStopSignals(void (*handler)(int)) {
  stopHandler.store(handler);
  SetConsoleCtrlHandler(onControlEvent, TRUE);
}

// A write to a closed socket or pipe fails with an error on Windows; nothing ends the process.
void ignoreBrokenPipe() {}

std::string signalDescription(int signal) {
  switch (signal) {
    case SIGINT:
      return "Interrupt";
    case SIGTERM:
      return "Terminated";
    case SIGABRT:
      return "Aborted";
    case SIGSEGV:
      return "Segmentation fault";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating point exception";
    default:
      return "signal " + std::to_string(signal);
  }
}

void sleepUntilSignalOr(int64_t monotonicNanos) {
  const Clock& clock = systemClock();
  std::unique_lock<std::mutex> lock(stopMutex);
  const uint64_t seen = stopCount;
  while (stopCount == seen) {
    const int64_t left = monotonicNanos - clock.monotonicNanos();
    if (left <= 0) return;
    stopped.wait_for(lock, std::chrono::nanoseconds(left));
  }
}

std::thread startThreadTakingNoSignals(std::function<void()> body, const char* name) {
  // No signal reaches a thread here; the name is all there is to give it.
  std::wstring wideName;
  if (name != nullptr && *name != '\0') wideName = windows::wide(name).value_or(std::wstring());
  return std::thread([body = std::move(body), wideName] {
    // SetThreadDescription is Windows 10's (1607); older systems go without names.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe != nullptr && !wideName.empty()) describe(GetCurrentThread(), wideName.c_str());
    body();
  });
}

}  // namespace pb
