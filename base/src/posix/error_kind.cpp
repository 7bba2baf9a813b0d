/*
 * Groups errno values into kinds; ENOTDIR counts as missing, since nothing can exist below a
 * non-folder.
 */
#include <pagebridge/base/error_kind.h>

#include <cerrno>

namespace pb {

ErrorKind errorKind(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::Missing;
    case EACCES:
    case EPERM:
      return ErrorKind::Refused;
    case ENAMETOOLONG:
      return ErrorKind::NameTooLong;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace pb
