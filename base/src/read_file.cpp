#include <pagebridge/base/read_file.h>

#include <cerrno>

namespace pb {

Result<std::string> readWholeFileAtMost(const std::string& path, size_t maxBytes) {
  // One byte past the ceiling tells a file of exactly maxBytes from a longer one.
  Result<std::string> bytes = readWholeFile(path, maxBytes == kNoReadLimit ? maxBytes : maxBytes + 1);
  if (bytes && bytes.value().size() > maxBytes)
    return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG};
  return bytes;
}

}  // namespace pb
