// pagebridge: serves a plugin's web page on 127.0.0.1 and carries state, renders
// and actions between the page and the plugin through a shared folder.
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/descriptor_limit.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/process.h>
#include <pagebridge/base/signals.h>
#include <pagebridge/contract.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/alive.h"
#include "exchange/folder_exposure.h"
#include "exchange/watchdog.h"
#include "front/http/connection_cap.h"
#include "front/http/listener.h"
#include "front/http/server.h"
#include "front/routes.h"
#include "front/state_feed.h"
#include "process/command_line.h"
#include "process/log.h"

namespace {

// The shared folder and its renders folder, when the helper has to make them.
constexpr unsigned kSharedFolderMode = 0755;

// Taken when the program initialises, before the command line is read.
const pb::StartTime startTime = pb::takeStartTime();

}  // namespace

int main(int argc, char** argv) {
  pb::reserveStandardDescriptors();
  // A peer that has gone only fails its connection (send, sendfile); a reader of
  // standard error that has gone still ends the process by SIGPIPE (see pb::logf).
  pb::ignoreBrokenPipe();
  // Waiting connections give their buffers back; under load the allocator must
  // keep that memory for the next round's answers, not hand it to the system
  // and fault it in again page by page.
  pb::keepFreedMemory(8 << 20);
  // Connections take all the descriptors the system grants, less a reserve for
  // the helper's own files (1,024, the usual default, if the limit is unreadable).
  const pb::Result<uint64_t> descriptorLimit = pb::raiseDescriptorLimit();
  const uint64_t maxConnections = pb::http::connectionCap(descriptorLimit ? descriptorLimit.value() : 1024);

  // In UTF-8 on every system (on Windows from the UTF-16 command line), so that
  // -ipc and -web may hold any character.
  const std::vector<std::string> args = pb::programArguments(argc, argv);
  pb::CommandLine cl = pb::parseCommandLine(argc > 0 ? argv[0] : "pagebridge", args);
  if (cl.outcome != pb::CommandLine::Outcome::Run) {
    pb::writeStandardError(cl.output);
    return cl.exitStatus;
  }
  const pb::Options& opt = cl.options;
  if (opt.ipc.empty() || opt.web.empty()) {
    pb::logf("-ipc and -web are required");
    return 2;
  }
  const std::string ipcDir = opt.ipc;
  // How the event loops make their socket calls; a bad value is no reason to refuse to serve.
  std::string ioComplaint;
  const pb::http::IoMode io = pb::http::ioModeFromEnvironment(std::getenv("PAGEBRIDGE_IO"), &ioComplaint);
  if (!ioComplaint.empty()) pb::logf("%s", ioComplaint.c_str());

  const std::string rendersDir = pb::joinPath(ipcDir, pb::kRendersDir);
  if (pb::Result<bool> made = pb::makeFolders(rendersDir, kSharedFolderMode); !made) {
    pb::logf("mkdir failed: %s", made.error().message.c_str());
    return 1;
  }

  auto listener = pb::http::listenLoopback(opt.port);
  if (!listener) {
    pb::logf("listen failed: %s", listener.error().message.c_str());
    return 1;
  }
  // A plugin that asks for port 0 can learn the chosen port only from us.
  const int64_t port = listener.value().port;

  // Live /state streams hear of the plugin's liveness from the watchdog's readings.
  std::shared_ptr<pb::StateFeed> stateFeed = pb::StateFeed::forSharedFolder(ipcDir);
  pb::http::Handler routes =
      pb::buildRoutes(pb::RouteConfig{opt.web, ipcDir, listener.value().port, stateFeed});

  // The first alive file is in place before the ready file that announces us.
  pb::writeAlive(ipcDir, 1);

  const int64_t pid = pb::currentProcessId();
  pb::Status ready = pb::writeAtomically(pb::joinPath(ipcDir, pb::kReadyFile), pb::readyJson(pid, port));
  // The alive task's first write is a second away: starting it after the ready
  // file changes nothing a reader sees and announces us sooner.
  std::thread([ipcDir] { pb::keepWritingAlive(ipcDir); }).detach();
  if (!ready) pb::logf("ready file failed: %s", ready.error().message.c_str());

  pb::logf("version %s, listening on 127.0.0.1:%lld, ipc %s, pid %lld", opt.version.c_str(),
           static_cast<long long>(port), ipcDir.c_str(), static_cast<long long>(pid));
  // Only a warning: the plugin chose the folder, and the helper refuses links planted in it.
  if (const std::string exposed = pb::sharedFolderExposure(ipcDir); !exposed.empty()) {
    pb::logf("%s", exposed.c_str());
  }

  std::thread([ipcDir, stateFeed] {
    pb::watchHeartbeat(ipcDir, startTime, pb::systemClock(), pb::systemSleeper(),
                       [&stateFeed](double age) { stateFeed->publishHeartbeat(age); });
  }).detach();

  pb::Status served = pb::http::serve(listener.value().fd, std::move(routes), io, maxConnections);
  // Other threads are still running: leave at once, without destructors or exit handlers.
  pb::logfAndExit(1, "serve failed: %s", served.error().message.c_str());
}
