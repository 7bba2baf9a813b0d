// The few pieces of the tests' support (support/helper_process.h) that the
// kit's tests take on Windows: folders of their own and whole files, by the
// system's wide calls. Starting helpers is the kit's own work there.
#include <pagebridge/base/folders.h>
#include <pagebridge/base/utf16.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/helper_process.h"

namespace pb::testing {
namespace {

std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

TempDir::TempDir() {
  const std::u8string temp = std::filesystem::temp_directory_path().u8string();
  Result<std::string> made = makePrivateFolder(std::string(temp.begin(), temp.end()), "pb-kit-");
  if (made) path_ = made.value();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(pathOf(path_), ignored);
}

const char* helperBinary() {
  return PB_BINARY;
}

std::string readFile(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(pathOf(path), std::ios::binary | std::ios::trunc) << bytes;
}

bool fileExists(const std::string& path) {
  const std::optional<std::u16string> name = utf16FromUtf8(path);
  return name &&
         GetFileAttributesW(reinterpret_cast<const wchar_t*>(name->c_str())) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace pb::testing
