/*
 * Rewrites the alive file with the process id and a count that goes up by one per tick, whether or
 * not the last write succeeded.
 */
#include "exchange/alive.h"

#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/process.h>
#include <pagebridge/contract.h>

#include <chrono>
#include <cstdlib>

#include "process/log.h"

namespace pb {

void writeAlive(const std::string& ipcDir, int64_t count) {
  const int64_t pid = currentProcessId();
  Status written = writeAtomically(joinPath(ipcDir, kAliveFile), aliveJson(count, pid));
  if (!written) logf("alive file failed: %s", written.error().message.c_str());
}

void keepWritingAlive(const std::string& ipcDir, PeriodicTicker& ticker, int64_t ticks) {
  int64_t count = 1;
  // Zero ticks write nothing; 3 ticks write the counts 2, 3 and 4, as the count is raised before
  // each write.
  for (int64_t done = 0; ticks < 0 || done < ticks; ++done) {
    ticker.wait();
    writeAlive(ipcDir, ++count);
  }
}

void keepWritingAlive(const std::string& ipcDir) {
  PeriodicTicker ticker(std::chrono::nanoseconds(kAlivePeriod).count());
  keepWritingAlive(ipcDir, ticker, -1);
  std::abort();  // not reached: a negative count of ticks never ends
}

}  // namespace pb
