#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/inbound_pipe.h>
#include <pagebridge/base/random_bytes.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "wide.h"

// The read end is a named pipe's server end, read overlapped so that a wait
// for bytes can also wait for the stop; the write end is its client end, as a
// C runtime descriptor. The handles are kept in the header's int slots (a
// Windows handle's value fits 32 bits): readFd_ the read end, stopReadFd_ the
// event of the read under way, stopWriteFd_ the stop event.

namespace pb {
namespace {

HANDLE handleIn(int slot) {
  return LongToHandle(slot);
}

int slotOf(HANDLE h) {
  return HandleToLong(h);
}

void closeSlot(int& slot) {
  if (slot != -1) CloseHandle(handleIn(slot));
  slot = -1;
}

Error pipeError(DWORD err) {
  return Error{"pipe: " + systemReason(static_cast<int>(err)), static_cast<int>(err)};
}

// A name no other pipe has: this process, a count, and random bytes.
std::wstring newPipeName() {
  static std::atomic<unsigned> made{0};
  unsigned char random[8] = {};
  fillRandomBytes(random, sizeof random);
  std::wstring name = L"\\\\.\\pipe\\pagebridge-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(made.fetch_add(1)) + L"-";
  for (unsigned char b : random) name += std::to_wstring(b);
  return name;
}

// The bytes the pipe holds now, without waiting; 0 when it holds none or has failed.
DWORD bytesHeld(HANDLE pipe) {
  DWORD held = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr)) return 0;
  return held;
}

}  // namespace

Result<InboundPipe> InboundPipe::open() {
  InboundPipe pipe;
  const std::wstring name = newPipeName();
  // Not inheritable (no security attributes): no child gets either end but through spawnProcess.
  HANDLE server = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16, 0,
      nullptr);
  if (server == INVALID_HANDLE_VALUE) return pipeError(GetLastError());
  pipe.readFd_ = slotOf(server);
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return pipeError(GetLastError());
  pipe.writeFd_ = _open_osfhandle(reinterpret_cast<intptr_t>(client), _O_WRONLY | _O_BINARY);
  if (pipe.writeFd_ < 0) {
    CloseHandle(client);
    return pipeError(ERROR_TOO_MANY_OPEN_FILES);
  }
  for (int* slot : {&pipe.stopReadFd_, &pipe.stopWriteFd_}) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return pipeError(GetLastError());
    *slot = slotOf(event);
  }
  return pipe;
}

void InboundPipe::closeAll() {
  closeSlot(readFd_);
  closeWriteEnd();
  closeSlot(stopReadFd_);
  closeSlot(stopWriteFd_);
}

void InboundPipe::closeWriteEnd() {
  if (writeFd_ >= 0) _close(writeFd_);
  writeFd_ = -1;
}

InboundPipe::Read InboundPipe::readSome(std::string& out) {
  const HANDLE pipe = handleIn(readFd_);
  const HANDLE stop = handleIn(stopWriteFd_);
  char buf[65536];
  while (true) {
    if (!stopping_ && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) stopping_ = true;
    DWORD want = sizeof buf;
    if (stopping_) {
      // Only what is there already: a read of that much completes without waiting.
      want = std::min<DWORD>(want, bytesHeld(pipe));
      if (want == 0) return Read::ended;
    }
    OVERLAPPED read{};
    read.hEvent = handleIn(stopReadFd_);
    DWORD n = 0;
    bool done = ReadFile(pipe, buf, want, &n, &read);
    if (!done) {
      if (GetLastError() != ERROR_IO_PENDING) return Read::ended;  // every writer has closed it
      if (!stopping_) {
        const HANDLE both[2] = {read.hEvent, stop};
        // The stop came first: the read is called off, though it may have taken bytes meanwhile.
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
          stopping_ = true;
          CancelIoEx(pipe, &read);
        }
      }
      done = GetOverlappedResult(pipe, &read, &n, TRUE);
    }
    if (done && n > 0) {
      out.append(buf, n);
      return Read::bytes;
    }
    // A call-off leaves the pipe's bytes in it: the next round takes them.
    if (!done && !(stopping_ && GetLastError() == ERROR_OPERATION_ABORTED)) return Read::ended;
  }
}

void InboundPipe::stopWaiting() {
  SetEvent(handleIn(stopWriteFd_));
}

void writeAll(int fd, std::string_view bytes) {
  const HANDLE h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 30));
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

}  // namespace pb
