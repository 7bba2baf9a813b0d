#include <pagebridge/base/read_file.h>

#include <cerrno>

namespace pb {

Result<OpenRegularFile> openRegularFile(const std::string& path) {
  Result<File> file = openForReading(path);
  if (!file) return file.error();
  return takeRegularFile(std::move(file.value()), path);
}

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  // Held no longer than the read (the file closes as the result goes): on
  // Windows an open file stops its replacement.
  Result<OpenRegularFile> file = openRegularFile(path);
  if (!file) return file.error();
  return readToEnd(file.value(), path, limit);
}

Result<std::string> readWholeFileAtMost(const std::string& path, size_t maxBytes) {
  // One byte past the ceiling tells a file of exactly maxBytes from a longer one.
  Result<std::string> bytes = readWholeFile(path, maxBytes == kNoReadLimit ? maxBytes : maxBytes + 1);
  if (bytes && bytes.value().size() > maxBytes)
    return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG};
  return bytes;
}

}  // namespace pb
