// A child for the Windows tests of child processes (pb_test_child.exe):
//   args A B ...     writes each argument, then a line end, to standard output
//   stderr A B ...   the same to standard error
//   exit N           ends with status N
//   sleep MS         sleeps, then ends with status 0
//   stdin            writes how many bytes standard input held
//   parent MS        starts `sleep MS` of its own, writes that child's process
//                    id as a line, then sleeps MS
#include <pagebridge/base/inbound_pipe.h>
#include <pagebridge/base/spawn.h>
#include <pagebridge/base/utf16.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text) {
  const std::wstring w(text);
  return pb::utf8FromUtf16(std::u16string(w.begin(), w.end()));
}

std::wstring ownPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode == "args" || mode == "stderr") {
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
    pb::writeAll(mode == "args" ? 1 : 2, text);
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == "sleep" && args.size() == 2) {
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (mode == "stdin") {
    size_t total = 0;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
    pb::writeAll(1, std::to_string(total) + "\n");
    return 0;
  }
  if (mode == "parent" && args.size() == 2) {
    const std::wstring self = ownPath();
    pb::Result<pb::ProcessId> child =
        pb::spawnProcess(pb::utf8FromUtf16(std::u16string(self.begin(), self.end())), {"sleep", args[1]});
    if (!child) {
      pb::writeAll(2, child.error().message + "\n");
      return 3;
    }
    pb::writeAll(1, std::to_string(child.value()) + "\n");
    Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  return 2;
}
