// The running process: its id, ending it at once, and the standard error lines
// it writes, each in one write call so that concurrent lines never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pb {

// A process id, wide enough for every platform's.
using ProcessId = int64_t;

// This process's id.
ProcessId currentProcessId();

// Ends the process with `status` at once: no destructors, no exit handlers, no
// flushing (safe in a child between fork and exec).
[[noreturn]] void exitNow(int status);

// Writes `bytes` to descriptor `fd` in one write call. Any other failure is
// ignored, but a reader that has gone (EPIPE) ends the process by SIGPIPE, as it
// would any program writing to a closed pipe, even where SIGPIPE is otherwise
// ignored or blocked (so that sockets stay unaffected). On Windows `fd` is a C
// runtime descriptor, written with one WriteFile; a reader that has gone
// (ERROR_BROKEN_PIPE, ERROR_NO_DATA, or the 233 Wine gives) ends the process
// at once with status 1.
void writeLineOnce(int fd, std::string_view bytes);

// The program's arguments after its name, in UTF-8: on POSIX `argv` as it is;
// on Windows the command line as the system holds it (UTF-16, so that any
// character reaches the program), split as the C runtime splits it, and turned
// into UTF-8 (`argv`, in the ANSI code page, only when it cannot be read).
std::vector<std::string> programArguments(int argc, char** argv);

// Opens /dev/null (on Windows, NUL) on each of descriptors 0, 1 and 2 that is
// closed, so that no socket or file opened later takes its number and receives
// the log lines.
void reserveStandardDescriptors();

// Asks the allocator to keep up to `bytes` of freed memory for the next
// allocations rather than hand it back to the system at once (glibc's trim
// threshold). Where the allocator has no such setting, it does nothing.
void keepFreedMemory(size_t bytes);

}  // namespace pb
