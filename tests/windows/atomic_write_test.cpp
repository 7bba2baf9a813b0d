#include <gtest/gtest.h>
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/clock.h>
#include <windows.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::wideOf;
using testing::writeFile;

TEST(WindowsWriteAtomically, WritesAndReplaces) {
  struct Case {
    const char* name;
    const char* oldTarget;  // nullptr: none
    std::string bytes;
  } cases[] = {
      {"new file", nullptr, R"({"pid":1,"port":2})"},
      {"empty content", nullptr, ""},
      {"bytes of every kind, CR LF untouched", nullptr, std::string("\0\xff\r\n", 4)},
      {"replaces a longer file", "a much longer previous content", "short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "helper-ready.json";
    if (c.oldTarget) writeFile(path, c.oldTarget);
    Status s = writeAtomically(path, c.bytes);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(readFile(path), c.bytes);
    EXPECT_FALSE(exists(path + ".tmp"));
  }
}

// Whatever stands at the temporary name is removed and the file made anew:
// nothing is followed or written through, and the victim elsewhere stays.
TEST(WindowsWriteAtomically, PlantedTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    // Plants something at `tmp`; `victim` is a file outside the write's reach. False when the system cannot.
    bool (*plant)(const std::wstring& tmp, const std::wstring& victim);
  } cases[] = {
      {"left-over file",
       [](const std::wstring& tmp, const std::wstring&) {
         HANDLE h =
             CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
         DWORD n = 0;
         const bool written = WriteFile(h, "left over from a crash, long", 28, &n, nullptr);
         CloseHandle(h);
         return h != INVALID_HANDLE_VALUE && written;
       }},
      {"read-only file",
       [](const std::wstring& tmp, const std::wstring&) {
         HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY,
                                nullptr);
         CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"second name of another file",
       [](const std::wstring& tmp, const std::wstring& victim) {
         return CreateHardLinkW(tmp.c_str(), victim.c_str(), nullptr) != 0;
       }},
      {"link to a file",
       [](const std::wstring& tmp, const std::wstring& victim) {
         return CreateSymbolicLinkW(tmp.c_str(), victim.c_str(), 0) != 0;
       }},
      {"link to a folder",
       [](const std::wstring& tmp, const std::wstring& victim) {
         const std::wstring folder = victim.substr(0, victim.rfind(L'\\'));
         return CreateSymbolicLinkW(tmp.c_str(), folder.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const std::string path = dir / "helper-alive.json";
    const std::string victim = elsewhere / "victim";
    writeFile(victim, "victim");
    const std::string tmpPath = path + ".tmp";
    const std::wstring tmp = wideOf(tmpPath);
    // Wine makes no links (CreateSymbolicLinkW answers TRUE and makes nothing), nor other reparse points.
    if (!c.plant(tmp, wideOf(victim)) || !exists(tmpPath)) {
      std::cout << "[   NOTE   ] " << c.name << ": the system made none, not tried\n";
      continue;
    }
    Status s = writeAtomically(path, R"({"count":2,"pid":9})");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(readFile(path), R"({"count":2,"pid":9})");
    const DWORD attributes = GetFileAttributesW(wideOf(path).c_str());
    EXPECT_EQ(
        attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), 0u);
    EXPECT_FALSE(exists(tmpPath));
    EXPECT_EQ(readFile(victim), "victim");
  }
}

TEST(WindowsWriteAtomically, Failures) {
  struct Case {
    const char* name;
    void (*setUp)(const std::string& dir);
    const char* target;  // relative to the folder
    std::string want;    // DIR stands for the folder
    bool tempLeft;
    std::string alsoWant = "";  // another system's reason, when they differ
  } cases[] = {
      {"folder at the target: refused, temp removed",
       [](const std::string& d) { CreateDirectoryW(wideOf(d + "\\t.json").c_str(), nullptr); }, "t.json",
       "rename DIR\\t.json.tmp DIR\\t.json: " + systemReason(ERROR_FILE_EXISTS), false},
      {"folder at the temporary name: left there",
       [](const std::string& d) { CreateDirectoryW(wideOf(d + "\\t.json.tmp").c_str(), nullptr); }, "t.json",
       "open DIR\\t.json.tmp: " + systemReason(ERROR_ACCESS_DENIED), true,
       "open DIR\\t.json.tmp: " + systemReason(ERROR_FILE_EXISTS)},
      {"shared folder gone", [](const std::string&) {}, "gone\\t.json",
       "open DIR\\gone\\t.json.tmp: " + systemReason(ERROR_PATH_NOT_FOUND), false},
      {"name that is not UTF-8", [](const std::string&) {}, "\xC3(.json",
       "open DIR\\\xC3(.json.tmp: " + systemReason(ERROR_INVALID_NAME), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setUp(dir.path());
    const std::string path = dir / c.target;
    Status s = writeAtomically(path, "{}");
    ASSERT_FALSE(s.ok());
    const auto inFolder = [&](std::string want) {
      for (size_t at = 0; (at = want.find("DIR", at)) != std::string::npos; at += dir.path().size()) {
        want.replace(at, 3, dir.path());
      }
      return want;
    };
    EXPECT_TRUE(testing::isOneOf(s.error().message, {inFolder(c.want), inFolder(c.alsoWant)}));
    if (utf16FromUtf8(path).has_value()) {
      EXPECT_EQ(exists(path + ".tmp"), c.tempLeft);
    }
  }
}

// A reader holding the target open (the page's server reading state.json)
// delays the replace within the retry window; the replace then goes through.
TEST(WindowsWriteAtomically, ReplacesOnceAReaderLetsGoWithinTheRetryWindow) {
  constexpr int64_t kHoldNanos = 30'000'000;
  static_assert(kHoldNanos * 2 < kReplaceRetryNanos, "the reader lets go well within the window");
  TempDir dir;
  const std::string path = dir / "state.json";
  writeFile(path, R"({"count":1})");
  HANDLE reader =
      CreateFileW(wideOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The hold starts once the thread runs (a thread's start may take a while under Wine), before the replace.
  std::atomic<bool> holding = false;
  std::thread letGo([&] {
    const int64_t until = systemClock().monotonicNanos() + kHoldNanos;
    holding = true;
    systemSleeper().sleepUntil(until);
    CloseHandle(reader);
  });
  while (!holding) std::this_thread::yield();
  Status s = writeAtomically(path, R"({"count":2})");
  letGo.join();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(readFile(path), R"({"count":2})");
  EXPECT_FALSE(exists(path + ".tmp"));
}

// A reader that holds on past the window: either the system replaces the file
// under it (POSIX semantics: the reader keeps the old bytes), or the replace
// fails with today's form once the window is over, the old file whole.
TEST(WindowsWriteAtomically, ReaderHoldingOnPastTheWindow) {
  TempDir dir;
  const std::string path = dir / "state.json";
  writeFile(path, R"({"count":1})");
  HANDLE reader =
      CreateFileW(wideOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const int64_t start = systemClock().monotonicNanos();
  Status s = writeAtomically(path, R"({"count":2})");
  const int64_t took = systemClock().monotonicNanos() - start;
  char buf[64];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), R"({"count":1})");
  CloseHandle(reader);
  if (s.ok()) {
    EXPECT_EQ(readFile(path), R"({"count":2})");
  } else {
    EXPECT_EQ(s.error().message,
              "rename " + path + ".tmp " + path + ": " + systemReason(ERROR_ACCESS_DENIED));
    EXPECT_GE(took, kReplaceRetryNanos);
    EXPECT_EQ(readFile(path), R"({"count":1})");
  }
  EXPECT_FALSE(exists(path + ".tmp"));
}

}  // namespace
}  // namespace pb
