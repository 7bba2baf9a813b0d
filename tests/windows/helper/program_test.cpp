// pagebridge.exe itself under Windows: its arguments read as UTF-16 (a shared
// folder whose name is not ASCII), the folder made and written by its UTF-16
// name, the page served, and standard error whose reader has gone.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::wideOf;

// The helper this build made, by its Windows name (Z: is Wine's view of the Unix root).
std::wstring helperPath() {
  std::wstring path = wideOf(PB_BINARY);
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

std::wstring quoted(const std::wstring& arg) {
  return L"\"" + arg + L"\"";
}

// A started helper, ended when the test ends.
class Helper {
 public:
  // Starts the helper with `args`; its standard error goes to `errorOut` (none: NUL).
  explicit Helper(const std::vector<std::wstring>& args, HANDLE errorOut = nullptr) {
    std::wstring line = quoted(helperPath());
    for (const std::wstring& a : args) line += L" " + quoted(a);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = nullptr;
    start.hStdError = errorOut;
    started_ =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info_);
    EXPECT_TRUE(started_) << GetLastError();
  }
  ~Helper() {
    if (!started_) return;
    TerminateProcess(info_.hProcess, 9);
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  DWORD pid() const { return started_ ? info_.dwProcessId : 0; }
  // Its exit status, once it has ended within `millis`; STILL_ACTIVE otherwise.
  DWORD exitStatus(DWORD millis) const {
    DWORD status = STILL_ACTIVE;
    if (started_ && WaitForSingleObject(info_.hProcess, millis) == WAIT_OBJECT_0)
      GetExitCodeProcess(info_.hProcess, &status);
    return status;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

// The file's text once it exists, waiting at most 30 s; "" if it never does.
std::string awaitFile(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    const std::string text = testing::readFile(path);
    if (!text.empty()) return text;
    Sleep(50);
  }
  return "";
}

// GET `path` from 127.0.0.1:`port`, the whole answer as it came.
std::string get(int port, const std::string& path) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    char buf[4096];
    for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  return answer;
}

class WindowsHelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

TEST_F(WindowsHelperProgram, NonAsciiSharedFolderServes) {
  testing::TempDir dir;
  const std::string web = dir / "web";
  ASSERT_TRUE(CreateDirectoryW(wideOf(web).c_str(), nullptr));
  testing::writeFile(web + "\\index.html", "<p>page</p>");
  // Latin, Greek, CJK and a character outside the BMP (a surrogate pair in UTF-16).
  const std::string ipc = dir / "ipc-\xC3\xA9\xCE\xB1\xE6\xBC\xA2\xF0\x9F\x98\x80";
  Helper helper({L"-ipc", wideOf(ipc), L"-web", wideOf(web), L"-port", L"0"});
  const std::string ready = awaitFile(ipc + "\\helper-ready.json");
  ASSERT_FALSE(ready.empty()) << "no ready file in " << ipc;
  EXPECT_EQ(ready.find("{\"pid\":" + std::to_string(helper.pid()) + ","), 0u) << ready;
  EXPECT_TRUE(testing::exists(ipc + "\\renders"));
  const size_t at = ready.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << ready;
  const int port = std::stoi(ready.substr(at + 7));
  const std::string page = get(port, "/");
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK") << page;
  EXPECT_NE(page.find("\r\n\r\n<p>page</p>"), std::string::npos) << page;
  const std::string starting = get(port, "/state");
  EXPECT_EQ(starting.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(starting.find("\r\n\r\n{\"version\":0,\"phase\":\"starting\"}"), std::string::npos) << starting;
  // The plugin's state, read from the shared folder by its Windows path.
  testing::writeFile(ipc + "\\state.json", "{\"version\":3,\"mark\":\"\xC3\xA9\"}");
  const std::string state = get(port, "/state");
  EXPECT_NE(state.find("\r\n\r\n{\"version\":3,\"mark\":\"\xC3\xA9\"}"), std::string::npos) << state;
}

// A log line written when the reader of standard error has gone ends the
// helper with status 1 (a missing -web alone would give 2).
TEST_F(WindowsHelperProgram, GoneStandardErrorReaderEndsWithStatusOne) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  CloseHandle(readEnd);
  testing::TempDir dir;
  Helper gone({L"-ipc", wideOf(dir / "ipc")}, writeEnd);
  CloseHandle(writeEnd);
  EXPECT_EQ(gone.exitStatus(30000), 1u);

  // The same with a reader: the usual status.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  Helper read({L"-ipc", wideOf(dir / "ipc")}, writeEnd);
  CloseHandle(writeEnd);
  EXPECT_EQ(read.exitStatus(30000), 2u);
  char buf[512];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(readEnd, buf, sizeof buf, &n, nullptr));
  EXPECT_NE(std::string(buf, n).find("-ipc and -web are required\n"), std::string::npos);
  CloseHandle(readEnd);
}

}  // namespace
}  // namespace pb
