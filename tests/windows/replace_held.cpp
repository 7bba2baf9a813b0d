// replace-held.exe PATH TEXT HOLD_MS: what a plugin on Windows does while
// another program reads its file. A reader opens PATH (sharing read, write and
// delete, as readers do) and holds it for HOLD_MS milliseconds while this
// process replaces PATH with TEXT through the base's atomic write. Exits 0 when
// the replace succeeded, else prints its error and exits 1; 2 when PATH cannot
// be opened.
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/utf16.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fputs("usage: replace-held PATH TEXT HOLD_MS\n", stderr);
    return 2;
  }
  auto utf8 = [](const wchar_t* w) {
    const std::wstring wide(w);
    return pb::utf8FromUtf16(std::u16string(wide.begin(), wide.end()));
  };
  const std::string path = utf8(argv[1]);
  const std::string text = utf8(argv[2]);
  const int holdMillis = std::atoi(utf8(argv[3]).c_str());
  HANDLE reader = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (reader == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "replace-held: cannot open %s: error %lu\n", path.c_str(), GetLastError());
    return 2;
  }
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMillis));
    CloseHandle(reader);
  });
  const pb::Status written = pb::writeAtomically(path, text);
  letGo.join();
  if (!written) {
    std::fprintf(stderr, "replace-held: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
