// sample-plugin: a stand-in for a desktop plugin. It starts the pagebridge
// helper beside itself, keeps an instrument state, renders it for the page and
// applies the page's actions, until SIGINT or SIGTERM. Each action is taken as
// it lands; with --poll-ms it is taken at the next look at the shared folder
// instead, as a plugin that cannot be woken would do (the benchmark's baseline).
#include <pagebridge/base/path.h>
#include <pagebridge/base/remove_file.h>
#include <pagebridge/base/signals.h>
#include <pagebridge/kit.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instrument.h"

namespace {

constexpr size_t kRendersKept = 200;
constexpr std::chrono::milliseconds kHelperCheckPeriod{500};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::printf("sample-plugin: %s\n", line);
  std::fflush(stdout);
}

// The stop signal that arrived (0: none yet) and the bridge whose wait it ends.
volatile std::sig_atomic_t stopSignal = 0;
pb::kit::Bridge* waitingBridge = nullptr;

void onStopSignal(int sig) {
  stopSignal = sig;
  if (waitingBridge != nullptr) waitingBridge->interruptWait();
}

class Plugin {
 public:
  explicit Plugin(pb::kit::Bridge& bridge) : bridge_(bridge) {}

  // Renders first, then names the render in the new state, so the page never
  // sees a state whose picture is not there yet.
  bool publish() {
    pb::kit::Result<std::string> render = bridge_.writeRender(sample::renderSvg(instrument_), ".svg");
    if (!render) {
      say("render failed: %s", render.error().message.c_str());
      return false;
    }
    remember(render.value());
    pb::kit::Status state = bridge_.publishState(sample::stateJson(instrument_, ++version_, render.value()));
    if (!state) say("state failed: %s", state.error().message.c_str());
    return state.ok();
  }

  // Waits up to `timeout` for actions, woken as each lands, and applies them;
  // publishes once if any of them changed something.
  void waitForActions(std::chrono::milliseconds timeout) {
    settle(bridge_.waitForRequests(timeout, applyOne(), reportProblem));
  }

  // Applies the actions waiting in the shared folder now, and publishes as above.
  void takeWaitingActions() { settle(bridge_.takeRequests(applyOne(), reportProblem)); }

 private:
  std::function<void(const pb::kit::Request&)> applyOne() {
    return [this](const pb::kit::Request& r) {
      std::optional<std::string> refused = sample::applyAction(instrument_, r.action, r.params);
      say("action %s (#%llu): %s", r.action.c_str(), static_cast<unsigned long long>(r.seq),
          refused ? refused->c_str() : "applied");
      changed_ = true;  // a refusal shows on the page too
    };
  }

  static void reportProblem(const pb::kit::RequestProblem& p) {
    say("request %s: %s", p.fileName.c_str(), p.error.message.c_str());
  }

  void settle(const pb::kit::Result<size_t>& taken) {
    if (!taken) say("reading requests failed: %s", taken.error().message.c_str());
    if (changed_) publish();
    changed_ = false;
  }

  // Keeps the renders folder from growing without end; a name that comes back
  // holds the same bytes, so removing an old one is always safe.
  void remember(const std::string& name) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (*it == name) {
        kept_.erase(it);
        break;
      }
    }
    kept_.push_back(name);
    while (kept_.size() > kRendersKept) {
      (void)pb::removeFile(pb::childPath(bridge_.rendersDir(), kept_.front()));
      kept_.pop_front();
    }
  }

  pb::kit::Bridge& bridge_;
  sample::Instrument instrument_;
  uint64_t version_ = 0;
  std::deque<std::string> kept_;
  bool changed_ = false;  // by the actions of the current take
};

int64_t monotonicNanos() {
  return pb::kit::systemClock().monotonicNanos();
}

// Takes actions as they land until a stop signal (nothing) or the helper has
// gone (why).
std::optional<std::string> runWoken(Plugin& plugin, pb::kit::Bridge& bridge) {
  while (stopSignal == 0) {
    // Woken by each action as it lands; the time-out paces the helper check.
    plugin.waitForActions(kHelperCheckPeriod);
    if (std::optional<std::string> gone = bridge.checkHelper()) return gone;
  }
  return std::nullopt;
}

// Looks for actions every `period` on a fixed schedule (a look that runs late
// skips the looks it missed), until a stop signal or the helper has gone. A
// signal that lands just before a sleep is seen one period late.
std::optional<std::string> runPolling(Plugin& plugin, pb::kit::Bridge& bridge,
                                      std::chrono::milliseconds period) {
  const int64_t step = static_cast<int64_t>(period.count()) * 1000000;
  const int64_t checkStep = static_cast<int64_t>(kHelperCheckPeriod.count()) * 1000000;
  int64_t next = monotonicNanos() + step;
  int64_t nextCheck = monotonicNanos() + checkStep;
  while (stopSignal == 0) {
    // A signal handler cuts the sleep short.
    pb::sleepUntilSignalOr(next);
    const int64_t now = monotonicNanos();
    if (stopSignal != 0) break;
    if (now < next) continue;  // woken early by a signal that does not stop us
    while (next <= now) next += step;
    plugin.takeWaitingActions();
    if (now >= nextCheck) {
      nextCheck = now + checkStep;
      if (std::optional<std::string> gone = bridge.checkHelper()) return gone;
    }
  }
  return std::nullopt;
}

// "--poll-ms N": N whole milliseconds, 1..10000.
std::optional<std::chrono::milliseconds> parsePollMs(const char* text) {
  const std::string_view s(text);
  int ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || ms < 1 || ms > 10000)
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--poll-ms N] HELPER WEB_DIR SHARED_DIR\n"
               "  --poll-ms N  look for the page's actions every N ms (1..10000) instead of\n"
               "               being woken as each one lands\n",
               self);
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "sample-plugin";
  std::optional<std::chrono::milliseconds> pollEvery;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--poll-ms") {
    pollEvery = argc > 2 ? parsePollMs(argv[2]) : std::nullopt;
    if (!pollEvery) {
      std::fprintf(stderr, "%s: --poll-ms wants a whole number of milliseconds from 1 to 10000\n", self);
      usage(self);
      return 2;
    }
    first = 3;
  }
  if (argc - first != 3) {
    usage(self);
    return 2;
  }
  pb::kit::BridgeOptions options;
  options.helperPath = argv[first];
  options.webDir = argv[first + 1];
  options.ipcDir = argv[first + 2];
  options.version = "sample-plugin 1.0";
  options.onHeartbeatError = [](const pb::kit::Error& e) { say("heartbeat failed: %s", e.message.c_str()); };
  pb::kit::Result<std::unique_ptr<pb::kit::Bridge>> started = pb::kit::Bridge::start(options);
  if (!started) {
    say("cannot start the helper: %s", started.error().message.c_str());
    return 1;
  }
  pb::kit::Bridge& bridge = *started.value();
  // The helper runs in a session of its own, so a terminal's Ctrl-C comes here
  // alone. The kit's heartbeat thread takes no signals: they land on this
  // thread and end its wait at once.
  waitingBridge = &bridge;
  pb::onStopSignals(onStopSignal);

  Plugin plugin(bridge);
  plugin.publish();
  say("pid %lld; helper pid %lld on port %d", static_cast<long long>(pb::currentProcessId()),
      static_cast<long long>(bridge.helperPid()), bridge.port());
  say("open %s", bridge.url().c_str());
  if (pollEvery) say("looking for actions every %lld ms", static_cast<long long>(pollEvery->count()));

  if (std::optional<std::string> gone =
          pollEvery ? runPolling(plugin, bridge, *pollEvery) : runWoken(plugin, bridge)) {
    say("%s; stopping", gone->c_str());
    bridge.stop();
    return 1;
  }

  const int stoppedBy = stopSignal;
  stopSignal = 0;
  say("%s: heartbeat stopped; the helper ends by itself within about 11 s (again to end it now)",
      pb::signalDescription(stoppedBy).c_str());
  bridge.stop();
  // Waits for the helper's watchdog, in slices, so that a second signal cuts it short.
  for (int slice = 0; slice < 150 && stopSignal == 0; ++slice) {
    if (std::optional<std::string> gone = bridge.waitForHelperExit(std::chrono::milliseconds(100))) {
      say("%s", gone->c_str());
      return 0;
    }
  }
  bridge.terminateHelper();
  say("helper ended by the plugin");
  return 0;
}
