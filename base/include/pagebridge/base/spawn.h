// Child processes: starting a program in a session of its own with chosen
// standard output and error, sending it a signal, and learning how it ended.
#pragma once

#include <pagebridge/base/process.h>
#include <pagebridge/base/result.h>

#include <optional>
#include <string>
#include <vector>

namespace pb {

// Starts `program` with `args` (without the program name). Standard input is
// the null device; standard output goes to descriptor `outFd` and standard
// error to `errFd`, each staying this process's when it is -1. The child gets
// no other descriptor, an empty signal mask and the default action for
// interrupt, terminate, hang-up and broken pipe, and runs in a session (and
// process group) of its own, so that a terminal's Ctrl-C reaches this process
// alone. A failed exec is an error here ("exec PATH: no such file or
// directory"), not a child that exits; so are "open /dev/null: reason",
// "pipe: reason" and "fork: reason". Safe to call while other threads run.
//
// On Windows `outFd` and `errFd` are C runtime descriptors; the program is
// started by CreateProcessW with its arguments quoted by Windows' rules
// (windows_command_line.h), is handed its three standard handles alone, runs
// in a process group of its own, and is put in a job that ends it when this
// process ends, however this process ends ("job: reason" when it cannot be).
// Starting errors are "exec PATH: reason" and "open NUL: reason".
Result<ProcessId> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                               int outFd = -1, int errFd = -1);

// What a child may be asked: to end, to run again after a stop, or to die at once.
enum class ProcessSignal { terminate, resume, kill };

// Sends `signal` to process `pid`; a process that is gone is no error, and a
// `pid` of 0 or below (a group of processes to the system) is ignored. On
// Windows only children started by spawnProcess can be signalled: terminate
// is a Ctrl-Break to the child's group, or, where no console event can be
// sent, the same as kill; kill ends it at once with exit status 1; resume
// does nothing (no other process stops it).
void signalProcess(ProcessId pid, ProcessSignal signal);

// How a child ended.
struct ProcessEnd {
  enum class How {
    exited,  // `number` is its exit status
    killed,  // `number` is the signal that ended it
    gone,    // reaped already, or by the system (this process ignores its children's ends)
  };
  How how = How::gone;
  int number = 0;
};

// How child `pid` ended, reaping it; nothing while it still runs (or is only
// stopped). On Windows a child always `exited`, with its exit code.
std::optional<ProcessEnd> reapChildIfEnded(ProcessId pid);

}  // namespace pb
