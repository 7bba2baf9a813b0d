// start-helper.exe PROGRAM [ARGS...]: the black-box tests' way into a Windows
// program under Wine. It starts PROGRAM with ARGS and this process's standard
// handles, prints PROGRAM's Windows process id on a line of its own on standard
// output (the id the program itself sees, which a test on Linux cannot know),
// waits for it and exits with its exit status. PROGRAM runs in a job object
// that ends it when this process goes, so a test that kills the launcher
// leaves nothing running behind; the job's end takes Wine a moment, so an
// interrupt (SIGINT under Wine) ends PROGRAM first, then this process with
// status 130.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HANDLE job = nullptr;

BOOL WINAPI onInterrupt(DWORD) {
  TerminateJobObject(job, 130);
  return TRUE;
}

// One argument quoted so that the C runtime's command-line split gives it back
// as it was: backslashes are literal except before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: start-helper PROGRAM [ARGS...]\n", stderr);
    return 125;
  }
  std::wstring line = quoted(argv[1]);
  for (int i = 2; i < argc; ++i) line += L" " + quoted(argv[i]);

  job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    std::fprintf(stderr, "start-helper: job object: error %lu\n", GetLastError());
    return 125;
  }

  // The standard handles are passed as they are, whichever of them is closed.
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                      &start, &child)) {
    std::fprintf(stderr, "start-helper: cannot start %ls: error %lu\n", argv[1], GetLastError());
    return 125;
  }
  // In the job before it runs a single instruction, so that nothing it starts escapes.
  if (!AssignProcessToJobObject(job, child.hProcess)) {
    std::fprintf(stderr, "start-helper: job object: error %lu\n", GetLastError());
    TerminateProcess(child.hProcess, 125);
    return 125;
  }
  SetConsoleCtrlHandler(onInterrupt, TRUE);
  std::printf("%lu\n", child.dwProcessId);
  std::fflush(stdout);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);

  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  return static_cast<int>(status);
}
