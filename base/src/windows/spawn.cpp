#include <io.h>
#include <pagebridge/base/spawn.h>
#include <pagebridge/base/windows_command_line.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

#include "wide.h"

namespace pb {
namespace {

// The exit status of a child ended by ProcessSignal::kill (or by terminate
// where no console event can reach it), as Windows' own task tools give it.
constexpr UINT kKilledStatus = 1;

// The children started here and not yet reaped, by process id: Windows tells
// of a child through its handle, which is kept open until it is reaped.
struct Children {
  std::mutex mu;
  std::map<ProcessId, HANDLE> handles;
};

Children& children() {
  static Children* all = new Children;  // never destroyed: a thread may still reap at exit
  return *all;
}

HANDLE handleOf(ProcessId pid) {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mu);
  const auto it = c.handles.find(pid);
  return it == c.handles.end() ? nullptr : it->second;
}

// The job every child is put in. Its handle is never closed here, so the
// system closes it when this process ends, however it ends, and the job's
// limit then ends every child still in it.
Result<HANDLE> childrenJob() {
  static const Result<HANDLE> job = []() -> Result<HANDLE> {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr)
      return Error{"job: " + systemReason(static_cast<int>(GetLastError())),
                   static_cast<int>(GetLastError())};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const int err = static_cast<int>(GetLastError());
      CloseHandle(h);
      return Error{"job: " + systemReason(err), err};
    }
    return h;
  }();
  return job;
}

// An inheritable copy of C runtime descriptor `fd`'s handle, or of this
// process's standard handle `which` when `fd` is -1; none when there is no handle.
windows::OwnedHandle inheritableCopy(int fd, DWORD which) {
  const HANDLE source = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : GetStdHandle(which);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (source == INVALID_HANDLE_VALUE || source == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return windows::OwnedHandle();
  }
  return windows::OwnedHandle(copy);
}

// Startup information that hands the child `handles` alone of this process's
// inheritable handles (other threads may be making theirs meanwhile).
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritedHandles() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // the attribute points into this
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
  bool ok_ = false;
};

}  // namespace

Result<ProcessId> spawnProcess(const std::string& program, const std::vector<std::string>& args, int outFd,
                               int errFd) {
  const std::optional<std::wstring> application = windows::wide(program);
  std::optional<std::wstring> line = windows::wide(windowsCommandLine(program, args));
  if (!application || !line) return windows::unnamedPathError("exec", program);
  Result<HANDLE> job = childrenJob();
  if (!job) return job.error();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  windows::OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input.valid()) return fileError("open", "NUL", static_cast<int>(GetLastError()));
  windows::OwnedHandle output = inheritableCopy(outFd, STD_OUTPUT_HANDLE);
  windows::OwnedHandle error = inheritableCopy(errFd, STD_ERROR_HANDLE);
  std::vector<HANDLE> passed{input.get()};
  for (const windows::OwnedHandle* h : {&output, &error}) {
    if (h->valid()) passed.push_back(h->get());
  }
  InheritedHandles inherited(passed);
  if (!inherited.ok())
    return Error{"exec " + program + ": " + systemReason(static_cast<int>(GetLastError())),
                 static_cast<int>(GetLastError())};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.valid() ? output.get() : nullptr;
  startup.StartupInfo.hStdError = error.valid() ? error.get() : nullptr;
  startup.lpAttributeList = inherited.list();
  // A group of its own: a console's Ctrl-C reaches this process alone, and
  // the child is told to end by a Ctrl-Break sent to its group. Suspended
  // until it is in the job, so that nothing it starts escapes the job.
  const DWORD flags =
      CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &started)) {
    return fileError("exec", program, static_cast<int>(GetLastError()));
  }
  if (!AssignProcessToJobObject(job.value(), started.hProcess)) {
    const int err = static_cast<int>(GetLastError());
    TerminateProcess(started.hProcess, kKilledStatus);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return Error{"job: " + systemReason(err), err};
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  const ProcessId pid = started.dwProcessId;
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mu);
  c.handles[pid] = started.hProcess;
  return pid;
}

void signalProcess(ProcessId pid, ProcessSignal signal) {
  if (pid <= 0) return;
  const HANDLE h = handleOf(pid);
  if (h == nullptr) return;  // not a child of this process, or reaped already
  switch (signal) {
    case ProcessSignal::resume:
      return;  // a Windows process is not stopped by another
    case ProcessSignal::terminate:
      // Its console handler ends it in order; without a console it is ended at once.
      if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))) return;
      break;
    case ProcessSignal::kill:
      break;
  }
  TerminateProcess(h, kKilledStatus);
}

std::optional<ProcessEnd> reapChildIfEnded(ProcessId pid) {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mu);
  const auto it = c.handles.find(pid);
  if (it == c.handles.end()) return ProcessEnd{ProcessEnd::How::gone, 0};
  if (WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(it->second, &status);
  CloseHandle(it->second);
  c.handles.erase(it);
  return ProcessEnd{ProcessEnd::How::exited, static_cast<int>(status)};
}

}  // namespace pb
