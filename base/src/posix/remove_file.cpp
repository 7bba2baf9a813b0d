/*
 * Removes a name with unlink and turns a failure's errno into a fileError.
 */
#include <pagebridge/base/remove_file.h>
#include <unistd.h>

#include <cerrno>

namespace pb {

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return Ok{};
}

}  // namespace pb
