#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/process.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>

#include "wide.h"

namespace pb {
namespace {

// What Wine gives, beside ERROR_NO_DATA, for a write to a pipe whose reader has gone.
constexpr DWORD kPipeNotConnected = 233;

bool readerGone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == kPipeNotConnected;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr)
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

ProcessId currentProcessId() {
  return static_cast<ProcessId>(GetCurrentProcessId());
}

void exitNow(int status) {
  // No exit handlers, no other thread's or library's clean-up: the process ends here.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

void writeLineOnce(int fd, std::string_view bytes) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD written = 0;
  // A reader that has gone ends the process at once, as a closed pipe ends it on the other systems.
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      readerGone(GetLastError())) {
    exitNow(1);
  }
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // _wopen takes the lowest free number, which is `fd` itself.
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1 || h == -2) _wopen(L"NUL", _O_RDWR | _O_BINARY);
  }
}

}  // namespace pb
