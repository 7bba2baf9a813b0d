#include <pagebridge/base/error_kind.h>
#include <windows.h>

namespace pb {

ErrorKind errorKind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:     // a name on the path is a file, not a folder
    case ERROR_INVALID_NAME:  // a name Windows cannot hold names no file
    case ERROR_BAD_PATHNAME:
      return ErrorKind::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::Refused;
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::NameTooLong;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace pb
