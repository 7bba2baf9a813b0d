// What the POSIX bodies take from the flavour beside them: Linux's own calls
// (src/linux/) or their stand-ins in POSIX.1-2008 alone (src/portable/).
#pragma once

#include <cstdint>
#include <thread>

namespace pb::flavour {

// Makes a pipe whose two ends are closed on exec, into `fds` (read end first);
// 0, or the errno.
int makeCloseOnExecPipe(int fds[2]);

// The highest descriptor number a child may have inherited, learnt before the
// fork (closeInheritedDescriptors may not ask for it in the child).
int inheritedDescriptorCeiling();

// In a forked child: closes every descriptor above 2 but `keep`, up to
// `ceiling` where the system cannot close a whole range at once. Only calls
// that are safe between fork and exec.
void closeInheritedDescriptors(int keep, int ceiling);

// Sleeps until the monotonic clock (systemClock()) reads `monotonicNanos`;
// signals do not end the sleep.
void sleepThrough(int64_t monotonicNanos);

// Names `thread` (at most 15 bytes) where the system lets a thread be named.
void nameThread(std::thread& thread, const char* name);

}  // namespace pb::flavour
