// The kit on Windows with the real pagebridge.exe: the helper started in a
// job of the plugin's with its log forwarded, the shared folder made private
// or refused when others may write into it, and the helper ended with the
// plugin's process however that ends.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <pagebridge/base/folder_privacy.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/inbound_pipe.h>
#include <pagebridge/base/spawn.h>
#include <pagebridge/base/utf16.h>
#include <pagebridge/bridge.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/helper_process.h"

namespace pb::kit {
namespace {

using pb::testing::TempDir;

// Precondition: `utf8` is valid UTF-8, since value() is taken unchecked. wchar_t is 16 bits wide
// on Windows, so the UTF-16 units carry over one for one, surrogate pairs included.
std::wstring wideOf(const std::string& utf8) {
  const std::u16string units = utf16FromUtf8(utf8).value();
  return std::wstring(units.begin(), units.end());
}

// Whether process `pid` ends within `millis` (true when it is gone already).
bool endsWithin(ProcessId pid, DWORD millis) {
  // SYNCHRONIZE is the one right a wait needs. A null handle is read as a process already gone.
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  // With `millis` 0 the wait returns at once, which makes the call a plain "is it still running"
  // probe.
  const bool ended = WaitForSingleObject(h, millis) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// A page folder with an index, and options for a bridge on the real helper.
BridgeOptions optionsIn(const TempDir& dir) {
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, so they don't compile
  // in a function that returns one.
  EXPECT_TRUE(makeFolders(dir / "web", 0755).ok());
  pb::testing::writeFile(dir / "web\\index.html", "<!doctype html>");
  BridgeOptions o;
  o.helperPath = PB_BINARY;
  o.webDir = dir / "web";
  // Only named here, not created: a test may leave it to the bridge, make it beforehand with its
  // own rights, or clear the name.
  o.ipcDir = dir / "shared";
  o.version = "kit-test";
  return o;
}

// Waits up to 10 s for the file at `path` to hold `text`.
bool fileComesToHold(const std::string& path, const std::string& text) {
  // 500 looks, 20 ms apart. A file that isn't there yet reads as empty text, so polling may begin
  // before it exists.
  for (int i = 0; i < 500; ++i) {
    if (pb::testing::readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(WindowsBridge, StartsTheHelperAndForwardsItsLog) {
  TempDir dir;
  BridgeOptions o = optionsIn(dir);
  // _O_NOINHERIT keeps child processes from inheriting this descriptor, so the helper's lines
  // can't reach the file through plain inheritance.
  const int log = _wopen(wideOf(dir / "log").c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, 0644);
  ASSERT_GE(log, 0);
  o.logFd = log;
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  EXPECT_GT(bridge.port(), 0);
  EXPECT_EQ(bridge.url(), "http://127.0.0.1:" + std::to_string(bridge.port()) + "/");
  // Polled, because the log line arrives on its own time; the files written by the calls below are
  // read back straight away.
  EXPECT_TRUE(fileComesToHold(dir / "log", "listening on 127.0.0.1:" + std::to_string(bridge.port())));
  EXPECT_NE(pb::testing::readFile(o.ipcDir + "\\helper-ready.json").find(std::to_string(bridge.helperPid())),
            std::string::npos);

  ASSERT_TRUE(bridge.publishState(R"({"v":1})").ok());
  EXPECT_EQ(pb::testing::readFile(o.ipcDir + "\\state.json"), R"({"v":1})");
  Result<std::string> render = bridge.writeRender("<svg/>", ".svg");
  ASSERT_TRUE(render.ok()) << render.error().message;
  EXPECT_EQ(pb::testing::readFile(bridge.rendersDir() + "\\" + render.value()), "<svg/>");
  Result<FolderPrivacy> privacy = folderPrivacy(o.ipcDir);
  ASSERT_TRUE(privacy.ok());
  EXPECT_TRUE(privacy.value().privateToThisUser) << privacy.value().how;

  // Copied out first: reset() destroys the bridge that `bridge` refers to.
  const ProcessId helper = bridge.helperPid();
  // Shows the helper alive before the reset, so that its end afterwards can be put down to the
  // bridge going away.
  EXPECT_FALSE(endsWithin(helper, 0));
  started.value().reset();
  EXPECT_TRUE(endsWithin(helper, 5000));
  // Closed only once the bridge that was given this descriptor is gone.
  _close(log);
}

TEST(WindowsBridge, AHelperThatCannotStartIsAnError) {
  TempDir dir;
  BridgeOptions o = optionsIn(dir);
  o.helperPath = dir / "missing.exe";
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "exec " + o.helperPath + ": " + systemReason(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsBridge, RefusesASharedFolderOthersMayWriteInto) {
  TempDir dir;
  BridgeOptions o = optionsIn(dir);
  ASSERT_TRUE(CreateDirectoryW(wideOf(o.ipcDir).c_str(), nullptr));
  // A protected access list with one entry: full access for Everyone (WD, the S-1-1-0 expected in
  // the message below), inherited by files and subfolders.
  PSECURITY_DESCRIPTOR d = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   &d, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  // `list` points into the descriptor `d`, so `d` may be freed only after the list has been
  // applied.
  GetSecurityDescriptorDacl(d, &present, &list, &defaulted);
  // A named, mutable copy, because SetNamedSecurityInfoW takes a non-const pointer.
  std::wstring name = wideOf(o.ipcDir);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, list, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(d);
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_FALSE(started.ok());
  const std::string& message = started.error().message;
  // The owner's SID differs between machines and accounts, so only the text before and after it is
  // compared.
  EXPECT_TRUE(message.starts_with("shared folder " + o.ipcDir + " is open to other users (owner S-1-"))
      << message;
  EXPECT_TRUE(message.ends_with(", writable by S-1-1-0)")) << message;
  // No lock file: the refusal came before the folder was locked.
  EXPECT_FALSE(pb::testing::fileExists(o.ipcDir + "\\plugin.lock"));
}

TEST(WindowsBridge, MakesAPrivateFolderUnderLocalAppDataAndRemovesIt) {
  TempDir dir;
  BridgeOptions o = optionsIn(dir);
  // With no folder named, the bridge picks one itself and ipcDir() tells which.
  o.ipcDir.clear();
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // A copy, since the path is still needed after the bridge is destroyed.
  const std::string made = started.value()->ipcDir();
  EXPECT_TRUE(made.starts_with(privateFoldersParent() + "\\pagebridge-")) << made;
  Result<FolderPrivacy> privacy = folderPrivacy(made);
  ASSERT_TRUE(privacy.ok());
  EXPECT_TRUE(privacy.value().privateToThisUser) << privacy.value().how;
  started.value().reset();
  // fileExists asks for attributes, which folders have too, so this covers the folder itself.
  EXPECT_FALSE(pb::testing::fileExists(made));
}

// The plugin's process killed outright (no destructor, no heartbeat stop):
// the job it put the helper in ends the helper with it.
TEST(WindowsBridge, TheHelperEndsWhenThePluginIsKilled) {
  TempDir dir;
  const BridgeOptions o = optionsIn(dir);
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok());
  InboundPipe& out = opened.value();
  Result<ProcessId> plugin = spawnProcess(PB_SAMPLE_PLUGIN, {PB_BINARY, o.webDir, o.ipcDir}, out.writeEnd());
  // The plugin has its own write end by now. Were this one left open, the pipe would not report
  // its end if the plugin exited early, and the loop below could block.
  out.closeWriteEnd();
  ASSERT_TRUE(plugin.ok()) << plugin.error().message;
  std::string said;
  const std::string marker = "helper pid ";
  // Reads on until the text after the pid has arrived, since one read may stop in the middle of
  // the number. A read that brings no bytes also ends the loop, and the find below then decides.
  while (said.find(" on port") == std::string::npos && out.readSome(said) == InboundPipe::Read::bytes) {
  }
  const size_t at = said.find(marker);
  ASSERT_NE(at, std::string::npos) << said;
  // stoll stops at the first character that is no digit: from "helper pid 4321 on port" it takes
  // 4321.
  const ProcessId helper = std::stoll(said.substr(at + marker.size()));
  // Still running after 200 ms, so the helper did not simply exit by itself after starting.
  EXPECT_FALSE(endsWithin(helper, 200));

  const auto killedAt = std::chrono::steady_clock::now();
  signalProcess(plugin.value(), ProcessSignal::kill);
  EXPECT_TRUE(endsWithin(helper, 2000));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
  // The time is only printed for information; the limit tested is the 2000 ms above.
  std::printf("the helper ended %lld ms after the plugin was killed\n", static_cast<long long>(took.count()));
  while (!reapChildIfEnded(plugin.value())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace pb::kit
