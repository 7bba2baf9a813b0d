// What the Windows bodies of the base share: names turned into the UTF-16
// that the system's wide calls take, and handles closed at the end of a scope.
#pragma once

#include <pagebridge/base/result.h>
#include <pagebridge/base/utf16.h>
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace pb::windows {

// `text` as the system's wide calls take it; nothing when it is not valid UTF-8.
inline std::optional<std::wstring> wide(std::string_view text) {
  std::optional<std::u16string> units = utf16FromUtf8(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

// UTF-16 from the system (names, texts) as UTF-8.
inline std::string narrow(std::wstring_view text) {
  return utf8FromUtf16(std::u16string(text.begin(), text.end()));
}

// A handle of the system's, closed when the scope ends.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~OwnedHandle() { close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // The handle, no longer closed here.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Closes now; the system's error number, 0 when it closed.
  DWORD close() {
    if (!valid()) return 0;
    const DWORD err = CloseHandle(h_) ? 0 : GetLastError();
    h_ = INVALID_HANDLE_VALUE;
    return err;
  }

 private:
  HANDLE h_;
};

// The error of `op` on `path` when the path itself cannot be told to the system.
inline Error unnamedPathError(std::string_view op, std::string_view path) {
  return fileError(op, path, ERROR_INVALID_NAME);
}

}  // namespace pb::windows
