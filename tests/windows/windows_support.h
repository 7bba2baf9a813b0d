// What the base's Windows tests share: a folder of their own, files read and
// written by the system's wide calls (not by the code under test), and the
// expected reasons, which differ between Windows and Wine.
#pragma once

#include <gtest/gtest.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/result.h>
#include <pagebridge/base/utf16.h>
#include <windows.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pb::testing {

inline std::wstring wideOf(std::string_view utf8) {
  const std::u16string units = utf16FromUtf8(utf8).value();
  return std::wstring(units.begin(), units.end());
}

// A new folder under the system's temporary folder, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    Result<std::string> made = makePrivateFolder(std::filesystem::temp_directory_path().string(), "pb-test-");
    EXPECT_TRUE(made.ok()) << made.error().message;
    if (made) path_ = made.value();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(wideOf(path_)), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "\\" + std::string(name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view bytes) {
  HANDLE h = CreateFileW(wideOf(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  EXPECT_EQ(n, bytes.size());
  CloseHandle(h);
}

// "" when the file cannot be read.
inline std::string readFile(const std::string& path) {
  HANDLE h =
      CreateFileW(wideOf(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[4096];
  for (DWORD n = 0; ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0;) out.append(buf, n);
  CloseHandle(h);
  return out;
}

// Whether anything (a link included, not followed) stands at `path`.
inline bool exists(const std::string& path) {
  return GetFileAttributesW(wideOf(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether `reason` is one of the texts that Windows or Wine give for a code;
// the reasons are compared whole, so that a text cut short or in another form fails.
inline ::testing::AssertionResult isOneOf(const std::string& reason,
                                          std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (reason == t) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "unexpected reason \"" << reason << "\"";
}

}  // namespace pb::testing
