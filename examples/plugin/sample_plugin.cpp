// sample-plugin: a stand-in for a desktop plugin. It starts the pagebridge
// helper beside itself, keeps an instrument state, renders it for the page and
// applies the page's actions, until SIGINT or SIGTERM.
#include <pagebridge/kit.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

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
volatile sig_atomic_t stopSignal = 0;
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

  // Waits up to `timeout` for actions and applies them; publishes once if any
  // of them changed something.
  void takeActions(std::chrono::milliseconds timeout) {
    bool changed = false;
    pb::kit::Result<size_t> taken = bridge_.waitForRequests(
        timeout,
        [&](const pb::kit::Request& r) {
          std::optional<std::string> refused = sample::applyAction(instrument_, r.action, r.params);
          say("action %s (#%llu): %s", r.action.c_str(), static_cast<unsigned long long>(r.seq),
              refused ? refused->c_str() : "applied");
          changed = true;  // a refusal shows on the page too
        },
        [](const pb::kit::RequestProblem& p) {
          say("request %s: %s", p.fileName.c_str(), p.error.message.c_str());
        });
    if (!taken) say("reading requests failed: %s", taken.error().message.c_str());
    if (changed) publish();
  }

 private:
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
      ::unlink((bridge_.rendersDir() + "/" + kept_.front()).c_str());
      kept_.pop_front();
    }
  }

  pb::kit::Bridge& bridge_;
  sample::Instrument instrument_;
  uint64_t version_ = 0;
  std::deque<std::string> kept_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HELPER WEB_DIR SHARED_DIR\n", argc > 0 ? argv[0] : "sample-plugin");
    return 2;
  }
  pb::kit::BridgeOptions options;
  options.helperPath = argv[1];
  options.webDir = argv[2];
  options.ipcDir = argv[3];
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
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);

  Plugin plugin(bridge);
  plugin.publish();
  say("pid %d; helper pid %d on port %d", static_cast<int>(::getpid()), static_cast<int>(bridge.helperPid()),
      bridge.port());
  say("open %s", bridge.url().c_str());

  while (stopSignal == 0) {
    // Woken by each action as it lands; the time-out paces the helper check.
    plugin.takeActions(kHelperCheckPeriod);
    if (std::optional<std::string> gone = bridge.checkHelper()) {
      say("%s; stopping", gone->c_str());
      bridge.stop();
      return 1;
    }
  }

  const int first = stopSignal;
  stopSignal = 0;
  say("%s: heartbeat stopped; the helper ends by itself within about 11 s (again to end it now)",
      strsignal(first));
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
